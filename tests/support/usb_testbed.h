// umockdev's testbed in this process: USB devices of the zr5 family (or any
// other) come and go with real hot-plug uevents, which libusb sees in every
// process that runs with umockdev's preload library. The process that holds
// the testbed needs that library too (linked ahead of the C library); a
// program it starts gets it through LD_PRELOAD and finds the testbed through
// UMOCKDEV_DIR, which the testbed sets in this process's environment.
#pragma once

#include "tests/support/mock_usb_device.h"

#include <umockdev.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace ventorelle::test {

class UsbTestbed {
  public:
    UsbTestbed() : bed_(umockdev_testbed_new()) {}
    ~UsbTestbed() { g_object_unref(bed_); }
    UsbTestbed(const UsbTestbed &) = delete;
    UsbTestbed &operator=(const UsbTestbed &) = delete;

    bool mocked() const { return umockdev_in_mock_environment(); }

    // A root USB device on the lowest free bus; the testbed sends "add".
    // Throws std::runtime_error when the testbed refuses it or all buses are
    // taken.
    std::string plug(std::uint16_t vendor, std::uint16_t product) {
        int bus = kFirstBus;
        while (buses_.count(bus) != 0) {
            ++bus;
        }
        if (bus > kLastBus) {
            throw std::runtime_error("testbed: no free USB bus");
        }
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(bed_, mock_usb_device(bus, vendor, product).c_str(),
                                              &error)) {
            const std::string why = error->message;
            g_error_free(error);
            throw std::runtime_error("testbed: " + why);
        }
        const std::string syspath = mock_usb_syspath(bus);
        buses_[bus] = syspath;
        return syspath;
    }

    // Sends "remove" and frees the device's bus for a later plug.
    void unplug(const std::string &syspath) {
        umockdev_testbed_uevent(bed_, syspath.c_str(), "remove");
        umockdev_testbed_remove_device(bed_, syspath.c_str());
        std::erase_if(buses_, [&](const auto &entry) { return entry.second == syspath; });
    }

  private:
    // libusb keeps a bus number in one byte, and 0 is no bus: a device on
    // bus 256 is never reported, so freed buses are used again.
    static constexpr int kFirstBus = 1;
    static constexpr int kLastBus = 255;

    UMockdevTestbed *bed_;
    std::map<int, std::string> buses_; // bus in use -> its device's syspath
};

} // namespace ventorelle::test
