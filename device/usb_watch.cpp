#include "device/usb_watch.h"

#include <cstdint>

pthread_mutex_t mutex_handle = PTHREAD_MUTEX_INITIALIZER;
bool shared_usb_conn_state = false;

namespace ventorelle {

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
        return reinterpret_cast<void *>(std::intptr_t{1});
    }
    // No LIBUSB_HOTPLUG_ENUMERATE: a device already attached is known from
    // the first identity read, not from an event.
    libusb_hotplug_callback_handle handle = 0;
    const int rc = libusb_hotplug_register_callback(
        nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
        ventorelle::kZr5VendorId, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        callback_usb_thread, nullptr, &handle);
    if (rc != LIBUSB_SUCCESS) {
        libusb_exit(nullptr);
        return reinterpret_cast<void *>(std::intptr_t{1});
    }
    for (;;) {
        libusb_handle_events_completed(nullptr, nullptr);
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
    return 0;
}
