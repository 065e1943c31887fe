#include "net/frame/utf8_check.h"

namespace ventorelle {

bool Utf8Check::feed(const void *bytes, std::size_t count) {
    const auto *b = static_cast<const std::uint8_t *>(bytes);
    for (std::size_t i = 0; i < count && !failed_; ++i) {
        const std::uint8_t c = b[i];
        if (pending_ > 0) {
            if (c < low_ || c > high_) {
                failed_ = true;
                break;
            }
            --pending_;
            low_ = 0x80;
            high_ = 0xBF;
            continue;
        }
        if (c <= 0x7F) {
            continue;
        }
        // The lead byte fixes the length and, for the edges of the ranges,
        // what the first continuation may be: E0 and F0 would be overlong,
        // ED a surrogate, F4 beyond U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            pending_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            pending_ = 2;
            low_ = c == 0xE0 ? 0xA0 : 0x80;
            high_ = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            pending_ = 3;
            low_ = c == 0xF0 ? 0x90 : 0x80;
            high_ = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            // A stray continuation byte, C0 and C1 (always overlong), F5 and up.
            failed_ = true;
        }
    }
    return !failed_;
}

bool is_utf8(std::string_view text) {
    Utf8Check check;
    return check.feed(text.data(), text.size()) && check.complete();
}

} // namespace ventorelle
