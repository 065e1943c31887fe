#include "net/settings/proxy_rule.h"

#include "net/settings/address_syntax.h"
#include "net/settings/message_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace ventorelle {
namespace {

// The network library keeps the proxy's host in 127 characters and the
// Base64 of "user:pass" in 127; longer values would be cut, or dropped with
// the proxy, so they are refused here.
constexpr std::size_t kMaxProxyHostChars = 127;
constexpr std::size_t kMaxProxyCredentialChars = 93;
// The library writes its CONNECT request and Host line, each naming the
// server, into 256 bytes; a longer name would send a request cut short.
constexpr std::size_t kMaxTunnelledNameChars = 99;

// The variables named in the rule, and those that other tools read, all of
// which the start removes.
constexpr std::array<const char *, 8> kProxyVariables = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                         "HTTP_PROXY",  "all_proxy",   "ALL_PROXY",
                                                         "no_proxy",    "NO_PROXY"};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool starts_with_any_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

// %XX escapes decoded; false on a broken escape or a control character.
bool percent_decoded(std::string_view text, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return false;
            }
            unsigned value = 0;
            const char *digits = text.data() + i + 1;
            if (const auto [end, ec] = std::from_chars(digits, digits + 2, value, 16);
                ec != std::errc() || end != digits + 2) {
                return false;
            }
            c = static_cast<char>(value);
            i += 2;
        }
        if (is_control_char(c)) {
            return false;
        }
        out.push_back(c);
    }
    return true;
}

bool is_ip_address(const std::string &text, int family, void *out) {
    return ::inet_pton(family, text.c_str(), out) == 1;
}

// "host:port" or "[v6]:port" into its parts; the problem, or an empty text.
std::string split_host_port(std::string_view text, ProxyAddress &out) {
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return "an IPv6 address of a proxy ends with ]";
        }
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        in6_addr a6{};
        if (!is_ip_address(std::string(host), AF_INET6, &a6)) {
            return quoted_text(host) + " is not an IPv6 address";
        }
    } else {
        const auto colon = text.rfind(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (!has_host_name_chars(host)) {
            // A colon here may be a pass whose @ is missing: never quoted.
            return (host.find(':') == std::string_view::npos ? quoted_text(host)
                                                             : std::string("the proxy's host")) +
                   " is not a host name or IP address";
        }
    }
    if (host.size() > kMaxProxyHostChars) {
        return "the proxy's host is longer than " + std::to_string(kMaxProxyHostChars) +
               " characters";
    }
    if (rest.empty()) {
        return "the proxy needs a port, e.g. http://10.0.0.5:3128";
    }
    if (rest.front() != ':' || !parse_port(rest.substr(1), out.port)) {
        return "the proxy's port must be a number from 1 to 65535";
    }
    out.host = std::string(host);
    return {};
}

// A no_proxy entry as it compares: lower case, without a port, brackets, a
// leading "*." or "." or a trailing dot.
std::string entry_name(std::string_view entry) {
    std::string e = lower(entry);
    if (!e.empty() && e.front() == '[') {
        const auto close = e.find(']');
        return close == std::string::npos ? e.substr(1) : e.substr(1, close - 1);
    }
    // One colon is a port; more make an IPv6 address.
    if (const auto colon = e.find(':');
        colon != std::string::npos && e.find(':', colon + 1) == std::string::npos) {
        e.resize(colon);
    }
    if (e.starts_with("*.")) {
        e.erase(0, 2);
    } else if (e.starts_with(".")) {
        e.erase(0, 1);
    }
    if (!e.empty() && e.back() == '.') {
        e.pop_back();
    }
    return e;
}

// Whether the address `host` lies in the block "address/bits".
bool in_block(const std::string &host, const std::string &block) {
    const auto slash = block.find('/');
    int bits = 0;
    const std::string_view bits_text = std::string_view(block).substr(slash + 1);
    if (std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits).ec !=
        std::errc()) {
        return false;
    }
    const std::string base = block.substr(0, slash);
    std::array<unsigned char, 16> a{};
    std::array<unsigned char, 16> b{};
    int size = 0;
    if (is_ip_address(host, AF_INET, a.data()) && is_ip_address(base, AF_INET, b.data())) {
        size = 4;
    } else if (is_ip_address(host, AF_INET6, a.data()) && is_ip_address(base, AF_INET6, b.data())) {
        size = 16;
    }
    if (size == 0 || bits < 0 || bits > size * 8) {
        return false;
    }
    for (int i = 0; i < size && bits > 0; ++i, bits -= 8) {
        const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((a[static_cast<std::size_t>(i)] & mask) != (b[static_cast<std::size_t>(i)] & mask)) {
            return false;
        }
    }
    return true;
}

bool entry_names(std::string_view entry, const std::string &host) {
    if (entry == "*") {
        return true;
    }
    if (entry.find('/') != std::string_view::npos) {
        return in_block(host, lower(entry));
    }
    const std::string name = entry_name(entry);
    if (name.empty()) {
        return false;
    }
    return host == name || (host.size() > name.size() && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
}

const char *set_value(const EnvLookup &env, const char *name) {
    const char *value = env(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

std::optional<ProxyAddress> parse_proxy_url(std::string_view text, bool scheme_required,
                                            std::string &problem) {
    problem.clear();
    std::string_view rest = text;
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        if (!starts_with_any_case(rest, "http://")) {
            problem = "the proxy must be reached over http:// (" +
                      quoted_text(rest.substr(0, scheme_end + 3)) + " is not supported)";
            return std::nullopt;
        }
        rest.remove_prefix(scheme_end + 3);
    } else if (scheme_required) {
        problem = "a proxy is written http://[user:pass@]host:port, or none";
        return std::nullopt;
    }
    // A lone trailing slash is the empty path of the URL; anything more is
    // not part of a proxy's address.
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    if (rest.find_first_of("/?#") != std::string_view::npos) {
        problem = "a proxy is written http://[user:pass@]host:port, without a path";
        return std::nullopt;
    }
    ProxyAddress proxy;
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = rest.substr(0, at);
        const auto colon = credentials.find(':');
        if (colon == 0 || !percent_decoded(credentials.substr(0, colon), proxy.user) ||
            (colon != std::string_view::npos &&
             !percent_decoded(credentials.substr(colon + 1), proxy.pass)) ||
            proxy.user.empty() || proxy.user.find(':') != std::string::npos) {
            problem = "the proxy's user and pass must be written user:pass@ (with %XX for "
                      "special characters), the user not empty";
            return std::nullopt;
        }
        if (proxy.user.size() + 1 + proxy.pass.size() > kMaxProxyCredentialChars) {
            problem = "the proxy's user and pass are longer than " +
                      std::to_string(kMaxProxyCredentialChars) + " characters together";
            return std::nullopt;
        }
        rest.remove_prefix(at + 1);
    }
    if (problem = split_host_port(rest, proxy); !problem.empty()) {
        return std::nullopt;
    }
    return proxy;
}

bool no_proxy_names(std::string_view list, std::string_view host_text) {
    std::string host = lower(host_text);
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    constexpr std::string_view kSeparators = ", \t";
    for (std::size_t start = 0; start < list.size();) {
        const auto end = std::min(list.find_first_of(kSeparators, start), list.size());
        if (end > start && entry_names(list.substr(start, end - start), host)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

namespace {

// The chosen proxy, unless a server's name is too long to go through it.
std::optional<ProxyChoice> tunnel_for(ProxyChoice choice,
                                      std::initializer_list<std::string_view> servers,
                                      std::string &problem) {
    if (choice.address) {
        for (std::string_view server : servers) {
            if (server.size() > kMaxTunnelledNameChars) {
                problem = "proxy from " + choice.from + ": the server's name \"" +
                          std::string(server) + "\" is longer than the " +
                          std::to_string(kMaxTunnelledNameChars) +
                          " characters a tunnel through a proxy can carry";
                return std::nullopt;
            }
        }
    }
    return choice;
}

} // namespace

std::optional<ProxyChoice> choose_proxy(const ProxyChoice &setting,
                                        std::initializer_list<std::string_view> servers,
                                        const EnvLookup &env, std::string &problem) {
    problem.clear();
    if (!setting.from.empty()) {
        return tunnel_for(setting, servers, problem);
    }
    for (const char *name : {"https_proxy", "HTTPS_PROXY"}) {
        const char *value = set_value(env, name);
        if (value == nullptr) {
            continue;
        }
        auto address = parse_proxy_url(value, false, problem);
        if (!address) {
            problem = std::string("environment variable ") + name + ": " + problem;
            return std::nullopt;
        }
        for (const char *exempting : {"no_proxy", "NO_PROXY"}) {
            if (const char *list = set_value(env, exempting)) {
                for (std::string_view server : servers) {
                    if (no_proxy_names(list, server)) {
                        return ProxyChoice{std::nullopt, exempting};
                    }
                }
                break; // the lower-case list, when set, is the list
            }
        }
        return tunnel_for(ProxyChoice{std::move(address), name}, servers, problem);
    }
    return ProxyChoice{};
}

std::string proxy_host_port(const ProxyAddress &proxy) {
    const bool v6 = proxy.host.find(':') != std::string::npos;
    return (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

std::string proxy_in_use_text(const ProxyChoice &choice) {
    return proxy_in_use_text(choice.address ? proxy_host_port(*choice.address) : std::string(),
                             choice.from);
}

std::string proxy_in_use_text(std::string_view host_port, std::string_view from) {
    const std::string source = from == "setting" ? "the proxy setting" : std::string(from);
    if (!host_port.empty()) {
        return std::string(host_port) + " (from " + source + ")";
    }
    if (from == "setting") {
        return "none (the proxy setting is none)";
    }
    if (!from.empty()) {
        return "none (the server is in " + source + ")";
    }
    return "none";
}

std::string library_proxy_text(const ProxyAddress &proxy) {
    std::string text;
    if (!proxy.user.empty()) {
        text = proxy.user + ":" + proxy.pass + "@";
    }
    return text + proxy_host_port(proxy);
}

void forget_proxy_environment() {
    for (const char *name : kProxyVariables) {
        ::unsetenv(name);
    }
}

} // namespace ventorelle
