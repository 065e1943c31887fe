#include "platform/system_signs.h"

#include <time.h>

#include <utility>

namespace ventorelle {

BootClock::time_point BootClock::now() {
#if defined(__APPLE__)
    constexpr clockid_t kClock = CLOCK_MONOTONIC;
#else
    constexpr clockid_t kClock = CLOCK_BOOTTIME;
#endif
    timespec ts{};
    ::clock_gettime(kClock, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

void SystemWatch::set_waker(std::function<void()> waker) {
    const std::lock_guard lock(waker_mutex_);
    waker_ = std::move(waker);
}

SystemSigns SystemWatch::take() {
    return {.woke = woke_.exchange(false), .network_changed = network_changed_.exchange(false)};
}

void SystemWatch::note(SystemSigns signs) {
    if (signs.woke) {
        woke_.store(true);
    }
    if (signs.network_changed) {
        network_changed_.store(true);
    }
    const std::lock_guard lock(waker_mutex_);
    if (signs.any() && waker_) {
        waker_();
    }
}

} // namespace ventorelle
