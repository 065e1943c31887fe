// When the connect attempts of both contexts are made.
#pragma once

#include <chrono>

namespace ventorelle {

// A connect attempt (the link's or a download's) is scheduled this far
// ahead, never made in the callback that decides on it.
inline constexpr std::chrono::milliseconds kConnectDelay{1};

} // namespace ventorelle
