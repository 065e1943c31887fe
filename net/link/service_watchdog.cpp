#include "net/link/service_watchdog.h"

#include "platform/service_notify.h"

#include <chrono>

namespace ventorelle {
namespace {

struct WatchdogTimer {
    lws_sorted_usec_list_t sul{};
    lws_context *context = nullptr;
};
WatchdogTimer timer;

void arm() {
    if (const auto period = service_manager().watchdog(); period && timer.context != nullptr) {
        // Looking four times a period keeps the pings within it even when a
        // wake-up comes late.
        lws_sul_schedule(
            timer.context, 0, &timer.sul,
            [](lws_sorted_usec_list_t *) {
                watchdog_alive();
                arm();
            },
            (*period / 4).count());
    }
}

} // namespace

void start_watchdog(lws_context *context) {
    timer.context = context;
    watchdog_alive();
    arm();
}

void stop_watchdog() {
    if (timer.context != nullptr) {
        lws_sul_cancel(&timer.sul);
        timer.context = nullptr;
    }
}

void watchdog_alive() {
    service_manager().watchdog_alive(std::chrono::steady_clock::now());
}

} // namespace ventorelle
