#include "net/settings/message_text.h"

#include <cstdio>

namespace ventorelle {

bool is_control_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

std::string quoted_text(std::string_view text) {
    const bool cut = text.size() > kMaxQuotedChars;
    std::string out = "\"";
    for (char c : text.substr(0, kMaxQuotedChars)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (is_control_char(c) || u >= 0x80) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    out += cut ? "\"..." : "\"";
    return out;
}

std::string file_line(const std::string &path, int line) {
    return path + ":" + std::to_string(line) + ": ";
}

} // namespace ventorelle
