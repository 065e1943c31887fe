#include "net/settings/address_syntax.h"

#include <charconv>

namespace ventorelle {

bool parse_port(std::string_view text, int &port) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

bool has_host_name_chars(std::string_view text) {
    constexpr std::string_view kHostNameChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._";
    return !text.empty() && text.find_first_not_of(kHostNameChars) == std::string_view::npos &&
           text.front() != '-' && text.front() != '.';
}

} // namespace ventorelle
