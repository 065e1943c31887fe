// The pause before another attempt at something that keeps failing: 1 s after
// the first failure, doubling with each further one up to 60 s, and back to
// 1 s after a success. Used where a failure would otherwise be retried at once
// for ever (the sync context, libusb's event handling); the sync link draws
// its pauses at random below the same bound.
#pragma once

#include <algorithm>
#include <chrono>

namespace ventorelle {

class RetryBackoff {
  public:
    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kLongest{60};

    // The pause after `failures` consecutive failures (none: no pause).
    static constexpr std::chrono::seconds bound(int failures) {
        if (failures <= 0) {
            return std::chrono::seconds(0);
        }
        std::chrono::seconds pause = kFirst;
        for (int i = 1; i < failures && pause < kLongest; ++i) {
            pause *= 2;
        }
        return std::min(pause, kLongest);
    }

    // The pause to make after one more failure.
    std::chrono::seconds next_pause() {
        if (failures_ < kEnough) {
            ++failures_;
        }
        return bound(failures_);
    }

    void succeeded() { failures_ = 0; }

  private:
    // Past this many failures the pause stays at kLongest; the count stops.
    static constexpr int kEnough = 64;
    int failures_ = 0;
};

} // namespace ventorelle
