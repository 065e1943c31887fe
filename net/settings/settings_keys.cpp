#include "net/settings/settings_keys.h"

#include "net/settings/address_syntax.h"
#include "net/settings/message_text.h"
#include "net/settings/settings_lexer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ventorelle {
namespace {

constexpr std::string_view kUnreservedChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

constexpr std::size_t kMaxHostNameChars = 253;

// A host name (or an IPv4 address) alone. A URL, a port, a path or quotes
// around the name would reach the connection and the certificate's name
// check as part of the name, and every attempt would fail for good.
bool is_host_name(std::string_view v) {
    return v.size() <= kMaxHostNameChars && has_host_name_chars(v);
}

bool is_ipv6_address(std::string_view v) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(v).c_str(), &address) == 1;
}

// Characters of an HTTP token, as a websocket subprotocol name must be.
constexpr std::string_view kTokenChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!#$&'*+^`|";

// What the text gave so far.
struct Reading {
    ParsedSettings parsed;
    bool have_address = false;
    bool have_host = false;
};

// Stores one value; returns the problem (never with a secret value), or an
// empty text.
std::string set_value(Reading &r, const SettingsEntry &entry) {
    NetSettings &s = r.parsed.settings;
    const std::string &k = entry.key;
    const std::string_view v = entry.value;
    if (k == "sync_server_address") {
        if (!v.empty() && !is_host_name(v) && !is_ipv6_address(v)) {
            return quoted_text(v) + " is not a host name or IP address: sync_server_address "
                                    "takes a host name or IP address only, e.g. 192.0.2.10; the "
                                    "port is sync_server_port";
        }
        s.sync_server_address = v;
        r.have_address = !v.empty();
    } else if (k == "server_host_name") {
        if (!v.empty() && !is_host_name(v)) {
            return quoted_text(v) + " is not a host name: server_host_name takes a host name "
                                    "only, e.g. sync.example.com; the port is sync_server_port";
        }
        s.server_host_name = v;
        r.have_host = !v.empty();
    } else if (k == "sync_server_port" || k == "download_port") {
        int &port = k == "sync_server_port" ? s.sync_server_port : s.download_port;
        if (!parse_port(v, port)) {
            return k + " must be a number from 1 to 65535";
        }
    } else if (k == "sync_path") {
        if (v.empty() || v.front() != '/' || v.find_first_of(" \t") != std::string_view::npos) {
            return "sync_path must start with / and hold no blanks";
        }
        s.sync_path = v;
    } else if (k == "sync_protocol_name") {
        if (v.empty() || v.find_first_not_of(kTokenChars) != std::string_view::npos) {
            return "sync_protocol_name must be a non-empty token (letters, digits, "
                   "-._~!#$&'*+^`|)";
        }
        s.sync_protocol_name = v;
    } else if (k == "download_pass") {
        // It becomes a query value of the download path, so only characters
        // that need no escaping are taken.
        if (v.empty() || v.find_first_not_of(kUnreservedChars) != std::string_view::npos) {
            return "download_pass must be letters, digits or -._~ only";
        }
        s.download_pass = v;
    } else if (k == "proxy") {
        s.proxy.from = "setting";
        if (v != "none") {
            std::string problem;
            s.proxy.address = parse_proxy_url(v, true, problem);
            if (!s.proxy.address) {
                return "proxy: " + problem;
            }
        }
    } else if (k == "client_cert_file" || k == "client_key_file") {
        if (v.empty()) {
            return k + " is empty";
        }
        SettingsFile &file = k == "client_cert_file" ? r.parsed.cert : r.parsed.key;
        file.path = v;
        file.line = entry.line;
    } else {
        return "unknown key " + quoted_text(k);
    }
    return {};
}

} // namespace

std::optional<ParsedSettings> parse_settings_text(std::string_view text, const std::string &path,
                                                  SettingsError &error) {
    Reading r;
    std::string problem =
        lex_settings(text, path, [&r](const SettingsEntry &entry) { return set_value(r, entry); });
    if (!problem.empty()) {
        error.message = std::move(problem);
        return std::nullopt;
    }
    if (!r.have_address || !r.have_host) {
        error.message = path + ": required setting " +
                        (r.have_address ? "server_host_name" : "sync_server_address") +
                        " is missing";
        return std::nullopt;
    }
    const ParsedSettings &parsed = r.parsed;
    if ((parsed.cert.line == 0) != (parsed.key.line == 0)) {
        error.message =
            file_line(path, parsed.cert.line != 0 ? parsed.cert.line : parsed.key.line) +
            "client_cert_file and client_key_file must be given together";
        return std::nullopt;
    }
    return std::move(r.parsed);
}

} // namespace ventorelle
