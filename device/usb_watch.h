// Follows USB hot-plug events of the device family and keeps the presence
// flag that the sync thread's supervision reads.
#pragma once

#include <libusb.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <optional>

// Guards shared_usb_conn_state, and nothing else. Every read and write of the
// flag happens with it held; the sync thread also holds it across an identity
// read, so a hot-plug change waits until that read has ended.
extern pthread_mutex_t mutex_handle;

// True when the last hot-plug event seen for a device of the family was an
// arrival; libusb reports the devices already attached when the USB thread
// starts as arrivals too. The first identity read sets it as well.
extern bool shared_usb_conn_state;

namespace ventorelle {

inline constexpr std::uint16_t kZr5VendorId = 0x0A4A;

// Product IDs 0xE1A0-0xE1A2 and 0xE1B0-0xE1B2: an offset from the first one
// of at most 18 whose bit is set in this mask.
inline constexpr std::uint16_t kZr5FirstProductId = 0xE1A0;
inline constexpr std::uint32_t kZr5ProductOffsetMask = 0x70007;
inline constexpr unsigned kZr5MaxProductOffset = 18;

bool is_zr5_device(std::uint16_t vendor_id, std::uint16_t product_id);

// The presence flag's new value after a hot-plug event, or nothing when the
// event leaves it alone.
std::optional<bool> presence_after_event(std::uint16_t vendor_id, std::uint16_t product_id,
                                         libusb_hotplug_event event);

// Waits until the USB thread has set libusb up and reported the devices
// already attached (or given up), at most `limit`. Returns whether it has.
bool wait_usb_watch_ready(std::chrono::milliseconds limit);

} // namespace ventorelle

// The USB thread: registers callback_usb_thread for arrivals and departures of
// the vendor's devices on libusb's default context, devices already attached
// included, and handles libusb events for ever; event handling that keeps
// failing is retried after a growing pause. Returns (void *)1 only when
// libusb or its hot-plug support cannot be set up.
void *usb_thread(void *unused);

// The hot-plug callback; runs on the USB thread inside libusb's event
// handling. Always returns 0 so that the registration stays.
int LIBUSB_CALL callback_usb_thread(libusb_context *ctx, libusb_device *device,
                                    libusb_hotplug_event event, void *user_data);
