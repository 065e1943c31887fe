#include "net/link/link_report.h"

#include "net/context/proxy_cause.h"
#include "platform/open_files.h"
#include "state/record_text.h"

#include <libwebsockets.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ventorelle {
namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool contains_any_case(std::string_view text, std::string_view lower_part) {
    std::string lower(text);
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return contains(lower, lower_part);
}

// The errno the library puts after "conn fail: " (or at the end of its
// connect failure text), if any.
std::optional<int> connect_errno(std::string_view text) {
    const auto at = text.find("conn fail");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(at);
    const auto digit = rest.find_first_of("0123456789");
    if (digit == std::string_view::npos) {
        return std::nullopt;
    }
    rest.remove_prefix(digit);
    int value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc{} || value <= 0) {
        return std::nullopt;
    }
    return value;
}

std::string server(std::string_view host, int port) {
    std::string s = "sync link to ";
    // An IPv6 address is bracketed so that the port stays readable.
    if (contains(host, ":")) {
        s.append("[").append(host).append("]");
    } else {
        s.append(host);
    }
    return s + ":" + std::to_string(port);
}

} // namespace

std::string link_cause(const LinkFacts &f) {
    // Through a proxy, the step to the proxy fails in its own words; what
    // fails behind the tunnel is the server's, said as without a proxy.
    if (f.proxy != nullptr) {
        if (auto failure = proxy_failure(*f.proxy, f.library_text)) {
            return std::move(*failure);
        }
        LinkFacts behind = f;
        behind.proxy = nullptr;
        return link_cause(behind) + " (through proxy " + proxy_host_port(*f.proxy) + ")";
    }
    // The most specific fact wins: an alert or a verification error explains
    // the library's generic "read failed" or "cert didn't look good".
    if (!f.certificate_dates.empty()) {
        return std::string(f.certificate_dates);
    }
    if (!f.verify_error.empty()) {
        return "server certificate not trusted: " + std::string(f.verify_error);
    }
    if (!f.alert_received.empty()) {
        return "server refused the TLS session (alert: " + std::string(f.alert_received) + ")" +
               (contains(f.alert_received, "certificate") ||
                        contains(f.alert_received, "unknown CA")
                    ? "; is the client certificate one the server accepts?"
                    : "");
    }
    if (f.http_status != 0 && f.http_status != 101) {
        return "server refused the websocket upgrade: HTTP " + std::to_string(f.http_status);
    }
    // Out of descriptors, the library's words are its failure's symptom: a
    // name lookup without a socket reads "DNS NXDOMAIN".
    if (f.open_files_limit != 0) {
        return too_many_open_files(f.open_files_limit);
    }
    const std::string_view text = f.library_text;
    if (const auto err = connect_errno(text)) {
        return "cannot connect: " + std::string(std::strerror(*err));
    }
    if (contains_any_case(text, "dns") || contains_any_case(text, "resolve") ||
        contains_any_case(text, "getaddrinfo")) {
        return "host name \"" + std::string(f.host) + "\" cannot be resolved";
    }
    if (contains_any_case(text, "unexpected eof")) {
        return "server closed the connection during the TLS handshake, without saying why";
    }
    if (contains_any_case(text, "upgrade") || contains_any_case(text, "not 101")) {
        return "server refused the websocket upgrade";
    }
    if (text.empty()) {
        return "unknown failure";
    }
    return without_line_end(text);
}

std::string link_end_cause(const LinkEndFacts &f) {
    if (f.stopping) {
        return "the agent is stopping";
    }
    if (f.close_code != 0) {
        std::string cause = "the server closed the link: " + std::to_string(f.close_code);
        if (const std::string reason = without_line_end(f.close_reason); !reason.empty()) {
            cause += " " + reason;
        }
        return cause;
    }
    if (f.proof_limit.count() > 0) {
        return "no answer to a ping within " + std::to_string(f.proof_limit.count()) +
               " s after a wake or a network change";
    }
    // The library hangs up on a link whose ping went unanswered; no close
    // frame and no error tell of it, only the silence it measured.
    if (f.hang_up_after.count() > 0 && f.unconfirmed >= f.hang_up_after) {
        return "no pong came within " + std::to_string((f.hang_up_after - f.ping_after).count()) +
               " s of the agent's ping; the agent hung up";
    }
    return f.closed ? "the link was closed" : "the link was lost";
}

std::string link_up_line(std::string_view host, int port) {
    return server(host, port) + " is up";
}

std::string link_down_line(std::string_view host, int port, std::string_view cause) {
    return server(host, port) + " is down: " + std::string(cause);
}

std::string link_failing_line(std::string_view host, int port, std::string_view cause) {
    return server(host, port) + " cannot be made: " + std::string(cause);
}

std::optional<LinkLine> link_line(const LinkServer &server, const LinkState &before,
                                  const LinkState &now) {
    if (now.stands() && !before.stands()) {
        return LinkLine{LLL_USER, link_up_line(server.host, server.port)};
    }
    if (before.stands() && !now.stands()) {
        return LinkLine{LLL_ERR, link_down_line(server.host, server.port, now.cause)};
    }
    // Down all along: only a failed attempt changes the cause.
    if (!now.stands() && now.cause != before.cause) {
        return LinkLine{LLL_ERR, link_failing_line(server.host, server.port, now.cause)};
    }
    return std::nullopt;
}

} // namespace ventorelle
