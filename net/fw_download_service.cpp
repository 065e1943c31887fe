// The network wait of a firmware download: its own short-lived context,
// serviced on the sync thread until the download callback knows the outcome.
// Apart from fw_download.cpp, which judges and stores what arrives, so that
// the network alone can be replaced at link time.
#include "net/fw_download.h"
#include "net/net_profile.h"
#include "state/stop.h"

#include <chrono>

namespace ventorelle {
namespace {

DownloadServiceHook service_hook = nullptr;

// Wakes the wait periodically, so that the hook runs, the deadline is checked
// and a stop is seen even while no byte arrives.
struct WaitSlice {
    lws_sorted_usec_list_t sul{};
    lws_context *context = nullptr;
};

void on_wait_slice(lws_sorted_usec_list_t *sul) {
    auto *slice = lws_container_of(sul, WaitSlice, sul);
    lws_sul_schedule(
        slice->context, 0, &slice->sul, on_wait_slice,
        std::chrono::duration_cast<std::chrono::microseconds>(kDownloadHookPeriod).count());
}

// Why the wait ends before the outcome is known, or nullptr when it goes on.
const char *reason_to_give_up(std::chrono::steady_clock::time_point deadline) {
    if (interrupted) {
        return "the agent is stopping";
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        return "no end within the download's time limit";
    }
    if (service_hook != nullptr && !service_hook()) {
        return "the sync link that asked for it is gone";
    }
    return nullptr;
}

} // namespace

void set_download_service_hook(DownloadServiceHook hook) {
    service_hook = hook;
}

bool service_download_context(const lws_protocols *protocols, bool (*ended)()) {
    ContextPtr context = create_client_context(protocols);
    if (!context) {
        return false;
    }
    WaitSlice slice;
    slice.context = context.get();
    on_wait_slice(&slice.sul);
    const auto deadline = std::chrono::steady_clock::now() + kDownloadDeadline;
    int result = 0;
    while (result >= 0 && !ended()) {
        if (const char *why = reason_to_give_up(deadline)) {
            lwsl_err("Download abandoned: %s\n", why);
            break;
        }
        result = lws_service(context.get(), 0);
    }
    lws_sul_cancel(&slice.sul);
    context.reset();
    return true;
}

} // namespace ventorelle
