// The pause before another attempt at something that keeps failing: 1 s after
// the first failure, doubling with each further one up to 60 s, and back to
// 1 s after a success. Used where a failure would otherwise be retried at once
// for ever (the sync context, libusb's event handling).
#pragma once

#include <algorithm>
#include <chrono>

namespace ventorelle {

class RetryBackoff {
  public:
    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kLongest{60};

    // The pause to make after one more failure.
    std::chrono::seconds next_pause() {
        const std::chrono::seconds pause = next_;
        next_ = std::min(next_ * 2, kLongest);
        return pause;
    }

    void succeeded() { next_ = kFirst; }

  private:
    std::chrono::seconds next_ = kFirst;
};

} // namespace ventorelle
