#include "device/usb_watch.h"

#include "state/agent_log.h"
#include "state/agent_status.h"
#include "state/retry_backoff.h"

#include <libwebsockets.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

pthread_mutex_t mutex_handle = PTHREAD_MUTEX_INITIALIZER;
bool shared_usb_conn_state = false;

namespace ventorelle {
namespace {

struct SetupLatch {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
};

SetupLatch &setup_latch() {
    static SetupLatch latch;
    return latch;
}

void mark_setup_done() {
    SetupLatch &l = setup_latch();
    std::lock_guard lock(l.mutex);
    l.done = true;
    l.done_changed.notify_all();
}

} // namespace

bool wait_usb_watch_ready(std::chrono::milliseconds limit) {
    SetupLatch &l = setup_latch();
    std::unique_lock lock(l.mutex);
    return l.done_changed.wait_for(lock, limit, [&] { return l.done; });
}

bool is_zr5_device(std::uint16_t vendor_id, std::uint16_t product_id) {
    if (vendor_id != kZr5VendorId) {
        return false;
    }
    const auto offset = static_cast<std::uint16_t>(product_id - kZr5FirstProductId);
    return offset <= kZr5MaxProductOffset && ((kZr5ProductOffsetMask >> offset) & 1U) != 0;
}

std::optional<bool> presence_after_event(std::uint16_t vendor_id, std::uint16_t product_id,
                                         libusb_hotplug_event event) {
    if (!is_zr5_device(vendor_id, product_id)) {
        return std::nullopt;
    }
    switch (event) {
    case LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED:
        return true;
    case LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT:
        return false;
    default:
        return std::nullopt;
    }
}

} // namespace ventorelle

void *usb_thread(void *) {
    if (libusb_init_context(nullptr, nullptr, 0) != LIBUSB_SUCCESS) {
        ventorelle::mark_setup_done();
        return reinterpret_cast<void *>(std::intptr_t{1});
    }
    // With LIBUSB_HOTPLUG_ENUMERATE the devices already attached arrive
    // first, inside the registration: a device whose first identity read
    // failed is still known to be there, so supervision keeps reading it.
    libusb_hotplug_callback_handle handle = 0;
    const int rc = libusb_hotplug_register_callback(
        nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        LIBUSB_HOTPLUG_ENUMERATE, ventorelle::kZr5VendorId, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, callback_usb_thread, nullptr, &handle);
    ventorelle::mark_setup_done();
    if (rc != LIBUSB_SUCCESS) {
        libusb_exit(nullptr);
        return reinterpret_cast<void *>(std::intptr_t{1});
    }
    ventorelle::RetryBackoff backoff;
    for (;;) {
        const int result = libusb_handle_events_completed(nullptr, nullptr);
        if (result == LIBUSB_SUCCESS) {
            backoff.succeeded();
            continue;
        }
        // A failure that repeats (no descriptor to be had, the event
        // descriptors gone bad) must not turn this thread into a spinning
        // loop.
        const std::chrono::seconds pause = backoff.next_pause();
        // Not through lwsl_err: the library's formatting buffer is shared,
        // and the sync thread logs at the same time.
        ventorelle::log_at_default_level(
            LLL_ERR, std::string("USB event handling failed (") + libusb_error_name(result) +
                         "); tried again in " + std::to_string(pause.count()) + " s");
        std::this_thread::sleep_for(pause);
    }
}

int LIBUSB_CALL callback_usb_thread(libusb_context *, libusb_device *device,
                                    libusb_hotplug_event event, void *) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS) {
        return 0;
    }
    const std::optional<bool> present =
        ventorelle::presence_after_event(desc.idVendor, desc.idProduct, event);
    if (!present) {
        return 0;
    }
    // Blocks while the sync thread runs an identity read; the USB thread has
    // nothing else to do meanwhile.
    pthread_mutex_lock(&mutex_handle);
    shared_usb_conn_state = *present;
    pthread_mutex_unlock(&mutex_handle);
    ventorelle::agent_status().set_attached(*present);
    return 0;
}
