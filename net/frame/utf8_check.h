// Whether text from the server is well-formed UTF-8 (RFC 3629: no overlong
// forms, no surrogates, nothing beyond U+10FFFF), checked piece by piece as
// a message arrives, so that a character split between two deliveries is
// judged whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ventorelle {

class Utf8Check {
  public:
    // Takes the next `count` bytes of the text; false once any byte so far
    // cannot be UTF-8, and from then on.
    bool feed(const void *bytes, std::size_t count);
    // The text so far ends on a whole character and had no bad byte.
    bool complete() const { return !failed_ && pending_ == 0; }
    // A new text begins.
    void reset() { *this = Utf8Check{}; }

  private:
    bool failed_ = false;
    int pending_ = 0; // continuation bytes the current character still needs
    // The range the next continuation byte must fall in.
    std::uint8_t low_ = 0x80;
    std::uint8_t high_ = 0xBF;
};

// A whole text at once.
bool is_utf8(std::string_view text);

} // namespace ventorelle
