// Why the sync link is not up, in words an operator can act on. The
// callbacks gather what the network and TLS libraries said about a failed
// attempt (the connection error text, the upgrade's HTTP status, a TLS alert
// or certificate-verification error); this unit turns those facts into one
// cause and decides which line the default log gets for a change of the
// link, so that a failure that repeats every second is written once.
#pragma once

#include "net/link/link_state.h"
#include "net/settings/proxy_rule.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ventorelle {

// What was seen of one failed attempt or lost link.
struct LinkFacts {
    std::string_view library_text{};      // the text handed to the connection error callback
    unsigned http_status = 0;             // the upgrade's answer, 0 when none arrived
    std::string_view alert_received{};    // the TLS alert the server sent, long form
    std::string_view verify_error{};      // why the server's certificate was not trusted
    std::string_view certificate_dates{}; // the same for its dates, with this machine's clock
    std::string_view host{};              // the name or address the attempt connected to
    long open_files_limit = 0;            // the soft limit when descriptors ran out, else 0
    // The proxy the attempt went through; nullptr: none.
    const ProxyAddress *proxy = nullptr;
};

// The cause in words; never empty.
std::string link_cause(const LinkFacts &facts);

// What was seen of the end of a link that stood.
struct LinkEndFacts {
    bool stopping = false;                // the agent is stopping
    bool closed = false;                  // a close was reported, not only the connection's end
    unsigned close_code = 0;              // the server's close frame, 0 when none came
    std::string_view close_reason{};      // its reason, printable
    std::chrono::seconds unconfirmed{};   // since the link was last confirmed (a pong)
    std::chrono::seconds hang_up_after{}; // the library hangs up when that reaches this
    std::chrono::seconds ping_after{};    // and pings when it reaches this
    // The link was being proved after a wake or a network change and its
    // ping went unanswered for this long; zero when it was not.
    std::chrono::seconds proof_limit{};
};

// Why the link that stood went down, in words; never empty.
std::string link_end_cause(const LinkEndFacts &facts);

// The default-level lines about the link, each naming the server.
std::string link_up_line(std::string_view host, int port);
std::string link_down_line(std::string_view host, int port, std::string_view cause);
std::string link_failing_line(std::string_view host, int port, std::string_view cause);

// A default-level line and its level.
struct LinkLine {
    int level = 0;
    std::string text{};

    bool operator==(const LinkLine &) const = default;
};

// The line, if any, that a change of the link from `before` to `now` earns:
// the link coming up, the link that stood going down, and an attempt failing
// for a cause other than the one the link was last down for.
std::optional<LinkLine> link_line(const LinkServer &server, const LinkState &before,
                                  const LinkState &now);

} // namespace ventorelle
