// Reply words of the simulated device: 72-bit words written as 18 upper-case
// hex digits. Bit 0 is the most significant bit of the first digit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr5sim {

// Bits 0-7 in `high`, bits 8-71 in `low` (bit 8 is low's top bit).
struct Word72 {
    std::uint8_t high = 0;
    std::uint64_t low = 0;
};

struct Request {
    unsigned selector;
    unsigned item_code;
};

// Reads the selector and item code of a request word; nothing unless the
// word is exactly 18 upper-case hex digits.
std::optional<Request> parse_request(std::string_view word);

// Builds a reply: bit 11 set, bit 12 clear, the three fields in place. With
// `noise` the bits that a reader must ignore are filled with a pattern
// instead of zeros.
Word72 encode_reply(unsigned selector, unsigned item_code, std::uint32_t value, bool noise);

std::string to_hex(const Word72 &word);

} // namespace zr5sim
