// The device hands out its serial number masked; the agent unmasks it with
// this constant. It is the same for every device and never changes, so the
// simulated device tool includes this header to mask what it presents.
#pragma once

#include <cstdint>

namespace ventorelle {

inline constexpr std::uint32_t kSerialNumberMask = 0x5A3C96E1;

} // namespace ventorelle
