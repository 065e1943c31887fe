// umockdev's testbed in the test process: it sends real hot-plug uevents to a
// daemon started with umockdev's preload library, whose libusb then sees the
// devices as it would real ones. The test program links the preload library
// ahead of the C library (see CMakeLists.txt).
#pragma once

#include "tests/support/mock_usb_device.h"

#include <gtest/gtest.h>

#include <umockdev.h>

#include <cstdint>
#include <string>

namespace ventorelle::e2e {

class Testbed {
  public:
    Testbed() : bed_(umockdev_testbed_new()) {}
    ~Testbed() { g_object_unref(bed_); }
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    bool mocked() const { return umockdev_in_mock_environment(); }

    // A root USB device of a bus of its own; the testbed sends "add".
    std::string plug(std::uint16_t vendor, std::uint16_t product) {
        const int bus = next_bus_++;
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(
                bed_, ventorelle::test::mock_usb_device(bus, vendor, product).c_str(), &error)) {
            ADD_FAILURE() << "testbed: " << error->message;
            g_error_free(error);
        }
        return ventorelle::test::mock_usb_syspath(bus);
    }

    void unplug(const std::string &syspath) {
        umockdev_testbed_uevent(bed_, syspath.c_str(), "remove");
        umockdev_testbed_remove_device(bed_, syspath.c_str());
    }

  private:
    UMockdevTestbed *bed_;
    int next_bus_ = 1;
};

} // namespace ventorelle::e2e
