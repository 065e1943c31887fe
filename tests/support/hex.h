// Hex text of byte strings, as the peers' line protocol carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ventorelle::test {

// Lower-case, two digits a byte, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Accepts either case; nullopt for an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

} // namespace ventorelle::test
