// What the system says about sleep and the network, for the sync loop: a
// clock that goes on while the machine sleeps (the steady clock of Linux
// stops then), and, where the system tells of them, wakes and network
// changes. Those are noted on a thread of the system's and taken by the sync
// thread, which alone touches the link.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace ventorelle {

// CLOCK_BOOTTIME on Linux, CLOCK_MONOTONIC on macOS: both go on while the
// machine is suspended and while the process is frozen.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now();
};

struct SystemSigns {
    bool woke = false;            // the machine woke from sleep
    bool network_changed = false; // an address or a route came or went

    bool any() const { return woke || network_changed; }
};

// Watches what the system tells for the life of the object: on macOS its
// power notifications and its routing socket, each on a dispatch queue; on
// Linux nothing (the network library's route tracking tells of network
// changes, and a late tick of the boot clock of a wake).
class SystemWatch {
  public:
    SystemWatch();
    ~SystemWatch();
    SystemWatch(const SystemWatch &) = delete;
    SystemWatch &operator=(const SystemWatch &) = delete;

    // Run after a sign is noted, on the system's thread, to wake the sync
    // loop's wait. Set to empty before what it wakes goes away: the call
    // returns once no waker runs any more.
    void set_waker(std::function<void()> waker);
    // The signs noted since the last take.
    SystemSigns take();
    // For the system's callbacks.
    void note(SystemSigns signs);

  private:
    struct Native;
    std::atomic<bool> woke_{false};
    std::atomic<bool> network_changed_{false};
    std::mutex waker_mutex_;
    std::function<void()> waker_;
    // Last: it is torn down first, so no callback notes into a dead watch.
    std::unique_ptr<Native> native_;
};

} // namespace ventorelle
