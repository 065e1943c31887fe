// Which HTTP proxy, if any, the sync link and the firmware download go
// through. One rule for both: the settings file's `proxy` line wins (`none`
// for no proxy at all); without it the environment's https_proxy, then
// HTTPS_PROXY, unless no_proxy (or NO_PROXY) exempts the server. Nothing
// else names a proxy: the network library's own reading of http_proxy is
// taken away at start (forget_proxy_environment).
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ventorelle {

// A proxy as http://[user:pass@]host:port names it, user and pass decoded.
struct ProxyAddress {
    std::string host; // an IPv6 address without brackets
    int port = 0;
    std::string user;
    std::string pass; // secret: never logged or shown

    bool operator==(const ProxyAddress &) const = default;
};

// What the rule chose, and from where: "setting", "https_proxy",
// "HTTPS_PROXY", or, with no address, "setting" (proxy = none), "no_proxy" /
// "NO_PROXY" (the server exempted) or "" (nothing names a proxy).
struct ProxyChoice {
    std::optional<ProxyAddress> address;
    std::string from;

    bool operator==(const ProxyChoice &) const = default;
};

// Parses a proxy URL. `scheme_required`: the settings file's value must
// start with http://; an environment variable may leave it out, as it often
// does. The problem (empty on success) never carries the pass.
std::optional<ProxyAddress> parse_proxy_url(std::string_view text, bool scheme_required,
                                            std::string &problem);

// Whether the no_proxy list `list` names `host`: a name, a domain suffix
// with or without its leading dot (or "*."), "*" for every host, an IP
// address or a CIDR block; entries are separated by commas or blanks, a
// port on an entry is ignored, names compare without regard to case.
bool no_proxy_names(std::string_view list, std::string_view host);

// Looks up an environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char *(const char *)>;

// The rule: `setting` is what the settings file's proxy line gave (from
// "setting"), or an empty choice when it has none; `servers` are the names
// the two connections connect to, either of which no_proxy may exempt. An
// environment value that is no proxy URL is a problem, as a bad setting is.
std::optional<ProxyChoice> choose_proxy(const ProxyChoice &setting,
                                        std::initializer_list<std::string_view> servers,
                                        const EnvLookup &env, std::string &problem);

// "host:port", an IPv6 address bracketed; never the user or pass.
std::string proxy_host_port(const ProxyAddress &proxy);
// What --status shows: "10.0.0.5:3128 (from https_proxy)", or "none" with
// why when something chose it.
std::string proxy_in_use_text(const ProxyChoice &choice);
// The same from the status file's "host:port" (empty: none) and source.
std::string proxy_in_use_text(std::string_view host_port, std::string_view from);
// The form the network library takes, "[user:pass@]host:port": a secret.
std::string library_proxy_text(const ProxyAddress &proxy);

// Removes every proxy variable from the process's environment, after the
// rule read them: the network library would otherwise read http_proxy by
// itself, and the device tool has no use for them. Call before any thread
// starts.
void forget_proxy_environment();

} // namespace ventorelle
