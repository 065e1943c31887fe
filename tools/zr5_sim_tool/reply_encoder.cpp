#include "tools/zr5_sim_tool/reply_encoder.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace zr5sim {
namespace {

// Shift that puts a field ending at `last_bit` (8..71) at its place in low.
constexpr unsigned low_shift(unsigned last_bit) {
    return 71 - last_bit;
}

bool is_upper_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

} // namespace

std::optional<Request> parse_request(std::string_view word) {
    if (word.size() != 18) {
        return std::nullopt;
    }
    for (char c : word) {
        if (!is_upper_hex(c)) {
            return std::nullopt;
        }
    }
    const std::string text(word);
    const auto high = static_cast<unsigned>(std::strtoul(text.substr(0, 2).c_str(), nullptr, 16));
    const std::uint64_t low = std::strtoull(text.substr(2).c_str(), nullptr, 16);
    Request r{};
    r.selector = ((high & 1U) << 1) | static_cast<unsigned>(low >> 63);
    r.item_code = static_cast<unsigned>((low >> low_shift(30)) & 0xFFFFU);
    return r;
}

Word72 encode_reply(unsigned selector, unsigned item_code, std::uint32_t value, bool noise) {
    Word72 w;
    // Bits 0-6: the request words start E, 1, 0, 1; the reader ignores them.
    w.high = static_cast<std::uint8_t>((noise ? 0x2DU : 0x75U) << 1);
    // The selector straddles the two parts: bit 7 and bit 8.
    w.high = static_cast<std::uint8_t>(w.high | ((selector >> 1) & 1U));
    w.low |= static_cast<std::uint64_t>(selector & 1U) << low_shift(8);
    w.low |= std::uint64_t{1} << low_shift(11);
    w.low |= static_cast<std::uint64_t>(item_code & 0xFFFFU) << low_shift(30);
    w.low |= static_cast<std::uint64_t>(value) << low_shift(70);
    if (noise) {
        w.low |= std::uint64_t{0x3} << low_shift(10);  // bits 9-10
        w.low |= std::uint64_t{0x3} << low_shift(14);  // bits 13-14
        w.low |= std::uint64_t{0xA5} << low_shift(38); // bits 31-38
    } else {
        w.low |= std::uint64_t{1}; // bit 71, as in the request words
    }
    return w;
}

std::string to_hex(const Word72 &word) {
    char text[19];
    std::snprintf(text, sizeof text, "%02X%016" PRIX64, static_cast<unsigned>(word.high), word.low);
    return text;
}

} // namespace zr5sim
