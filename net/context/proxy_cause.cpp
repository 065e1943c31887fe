#include "net/context/proxy_cause.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace ventorelle {
namespace {

// What the proxy's status means for the operator.
struct TunnelRefusal {
    unsigned status;
    const char *phrase;
    const char *meaning; // nullptr: it depends on whether a user and pass were sent
};

constexpr TunnelRefusal kRefusals[] = {
    // Some proxies answer a user and pass they do not accept with 401.
    {401, "unauthorized", nullptr},
    {403, "forbidden", "the proxy does not allow a tunnel to this server and port"},
    {407, "proxy authentication required", nullptr},
    {500, "internal server error", "the proxy cannot reach the server"},
    {502, "bad gateway", "the proxy cannot reach the server"},
    {503, "service unavailable", "the proxy takes no tunnel now"},
    {504, "gateway timeout", "the proxy cannot reach the server"},
};

// The number after `prefix` in `text`, if the text starts with the prefix.
std::optional<unsigned> number_after(std::string_view text, std::string_view prefix) {
    const auto at = text.find(prefix);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    text.remove_prefix(at + prefix.size());
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    unsigned value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc() ||
        value == 0) {
        return std::nullopt;
    }
    return value;
}

std::string refused(const ProxyAddress &proxy, unsigned status) {
    std::string cause =
        "proxy " + proxy_host_port(proxy) + " refused the tunnel: HTTP " + std::to_string(status);
    for (const TunnelRefusal &r : kRefusals) {
        if (r.status != status) {
            continue;
        }
        cause += std::string(" (") + r.phrase + ")";
        if (r.meaning == nullptr) {
            return cause + (proxy.user.empty() ? ": the proxy wants a user and pass (proxy = "
                                                 "http://user:pass@host:port)"
                                               : ": the proxy did not accept the user and pass");
        }
        return cause + ": " + r.meaning;
    }
    return cause;
}

} // namespace

std::optional<std::string> proxy_failure(const ProxyAddress &proxy, std::string_view library_text) {
    const std::string name = "proxy " + proxy_host_port(proxy);
    // The library's texts for the step to the proxy (lib/core-net/client
    // and the HTTP client's proxy reply).
    if (const auto status = number_after(library_text, "http_proxy ->")) {
        return refused(proxy, *status);
    }
    if (const auto err = number_after(library_text, "conn fail:")) {
        return name + " unreachable: " + std::strerror(static_cast<int>(*err));
    }
    if (library_text.find("http_proxy fail") != std::string_view::npos) {
        return name + " answered the tunnel request with something other than HTTP";
    }
    if (library_text.find("proxy conn dead") != std::string_view::npos ||
        library_text.find("proxy read err") != std::string_view::npos ||
        library_text.find("proxy write failed") != std::string_view::npos) {
        return name + " closed the connection before it answered the tunnel request";
    }
    std::string lower(library_text);
    for (char &c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower.find("dns") != std::string::npos || lower.find("getaddrinfo") != std::string::npos ||
        lower.find("resolve") != std::string::npos) {
        return name + " unreachable: its host name \"" + proxy.host + "\" cannot be resolved";
    }
    return std::nullopt;
}

} // namespace ventorelle
