// Why the sync link is not up, in words an operator can act on. The
// callbacks gather what the network and TLS libraries said about a failed
// attempt (the connection error text, the upgrade's HTTP status, a TLS alert
// or certificate-verification error); this unit turns those facts into one
// cause and decides which lines the default log gets, so that a failure that
// repeats every second is written once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ventorelle {

// What was seen of one failed attempt or lost link.
struct LinkFacts {
    std::string_view library_text{};   // the text handed to the connection error callback
    unsigned http_status = 0;          // the upgrade's answer, 0 when none arrived
    std::string_view alert_received{}; // the TLS alert the server sent, long form
    std::string_view verify_error{};   // why the server's certificate was not trusted
    std::string_view host{};           // the name or address the attempt connected to
};

// The cause in words; never empty.
std::string link_cause(const LinkFacts &facts);

// The default-level lines about the link, each naming the server.
std::string link_up_line(std::string_view host, int port);
std::string link_down_line(std::string_view host, int port, std::string_view cause);
std::string link_failing_line(std::string_view host, int port, std::string_view cause);

// Which line, if any, each event of the link earns. A failure is written when
// its cause differs from the last one written since the link was last up; a
// lost link is always written, once.
class LinkReporter {
  public:
    // The link came up: the line to write.
    std::string up(std::string_view host, int port);
    // An attempt failed for `cause`: a line when the cause is new.
    std::optional<std::string> attempt_failed(std::string_view host, int port,
                                              std::string_view cause);
    // The link (or what carried it) went away for `cause`: a line when it was up.
    std::optional<std::string> lost(std::string_view host, int port, std::string_view cause);
    bool is_up() const { return up_; }

  private:
    bool up_ = false;
    std::string last_cause_{};
};

} // namespace ventorelle
