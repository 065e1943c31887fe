// The USB presence watcher with libusb's hot-plug really delivering events:
// umockdev's testbed provides the mock sysfs and sends the uevents that
// libusb's udev monitor reads, and the real usb_thread handles them.
//
// Synchronisation: the test registers callbacks of its own on libusb's
// default context. libusb calls the callbacks of an event newest first, one
// event after the other, all on the USB thread. A callback registered before
// usb_thread's therefore sees an event after callback_usb_thread has
// finished with it; one registered after sees it before.
#include "device/usb_watch.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include "tests/support/mock_usb_device.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ventorelle::is_zr5_device;
using ventorelle::presence_after_event;

constexpr auto kArrived = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
constexpr auto kLeft = LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;

// Generous: only a broken set-up ever waits this long.
constexpr std::chrono::seconds kEventDeadline{20};

TEST(Zr5Products, SixProductsOfOneVendorMatch) {
    struct Case {
        std::uint16_t vendor;
        std::uint16_t product;
        bool matches;
    };
    const Case cases[] = {
        {0x0A4A, 0xE1A0, true},  {0x0A4A, 0xE1A1, true},  {0x0A4A, 0xE1A2, true},
        {0x0A4A, 0xE1B0, true},  {0x0A4A, 0xE1B1, true},  {0x0A4A, 0xE1B2, true},
        {0x0A4A, 0xE19F, false}, {0x0A4A, 0xE1A3, false}, {0x0A4A, 0xE1AF, false},
        {0x0A4A, 0xE1B3, false}, {0x0A4A, 0xE1A8, false}, {0x0A4A, 0x0000, false},
        {0x0A4A, 0xFFFF, false}, {0x0A4A, 0x61A2, false}, {0x0A4B, 0xE1A2, false},
        {0x1D6B, 0xE1B0, false}, {0x0000, 0xE1A0, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_zr5_device(c.vendor, c.product), c.matches)
            << std::hex << c.vendor << ":" << c.product;
    }
}

TEST(Zr5Products, ArrivalSetsDepartureClearsOthersLeaveTheFlag) {
    EXPECT_EQ(presence_after_event(0x0A4A, 0xE1B0, kArrived), std::optional<bool>(true));
    EXPECT_EQ(presence_after_event(0x0A4A, 0xE1B0, kLeft), std::optional<bool>(false));
    EXPECT_EQ(presence_after_event(0x0A4A, 0xE1B3, kArrived), std::nullopt);
    EXPECT_EQ(presence_after_event(0x1D6B, 0xE1B0, kLeft), std::nullopt);
    EXPECT_EQ(presence_after_event(0x0A4A, 0xE1B0, static_cast<libusb_hotplug_event>(0)),
              std::nullopt);
}

struct SeenEvent {
    std::uint16_t vendor;
    std::uint16_t product;
    libusb_hotplug_event event;

    bool operator==(const SeenEvent &) const = default;
};

// The hot-plug events delivered to one test callback, in order.
class EventLog {
  public:
    void add(const SeenEvent &e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        changed_.notify_all();
    }

    // Waits for the next such event after the last one waited for.
    bool wait_for(const SeenEvent &e) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kEventDeadline, [&] { return consume(e); });
    }

    // Whether such an event is there, after the last one waited for.
    bool pending(const SeenEvent &e) {
        std::lock_guard lock(mutex_);
        return find(e) != events_.size();
    }

    bool ever_seen(const SeenEvent &e) {
        std::lock_guard lock(mutex_);
        for (const SeenEvent &seen : events_) {
            if (seen == e) {
                return true;
            }
        }
        return false;
    }

  private:
    std::size_t find(const SeenEvent &e) const {
        for (std::size_t i = cursor_; i < events_.size(); ++i) {
            if (events_[i] == e) {
                return i;
            }
        }
        return events_.size();
    }

    bool consume(const SeenEvent &e) {
        const std::size_t i = find(e);
        if (i == events_.size()) {
            return false;
        }
        cursor_ = i + 1;
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SeenEvent> events_;
    std::size_t cursor_ = 0;
};

int LIBUSB_CALL record_event(libusb_context *, libusb_device *device, libusb_hotplug_event event,
                             void *log) {
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(device, &desc);
    static_cast<EventLog *>(log)->add({desc.idVendor, desc.idProduct, event});
    return 0;
}

bool flag() {
    pthread_mutex_lock(&mutex_handle);
    const bool value = shared_usb_conn_state;
    pthread_mutex_unlock(&mutex_handle);
    return value;
}

void set_flag(bool value) {
    pthread_mutex_lock(&mutex_handle);
    shared_usb_conn_state = value;
    pthread_mutex_unlock(&mutex_handle);
}

// One per process: the testbed must exist before libusb starts, and
// usb_thread, like the agent's, runs until the process ends.
class Watcher {
  public:
    static Watcher &get() {
        static Watcher watcher;
        return watcher;
    }

    struct Device {
        std::string syspath;
        SeenEvent arrival;
        SeenEvent departure;
    };

    // A root USB device of its own bus; the testbed sends its "add" uevent.
    Device plug(std::uint16_t vendor, std::uint16_t product) {
        const int bus = next_bus_++;
        const std::string text = ventorelle::test::mock_usb_device(bus, vendor, product);
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(bed_, text.c_str(), &error)) {
            ADD_FAILURE() << "testbed: " << error->message;
            g_error_free(error);
        }
        return {ventorelle::test::mock_usb_syspath(bus),
                {vendor, product, kArrived},
                {vendor, product, kLeft}};
    }

    void unplug(const Device &device) {
        umockdev_testbed_uevent(bed_, device.syspath.c_str(), "remove");
        umockdev_testbed_remove_device(bed_, device.syspath.c_str());
    }

    EventLog before_watcher; // registered before usb_thread: sees events after it
    EventLog after_watcher;  // registered after usb_thread: sees events before it
    Device present_at_start;
    bool flag_after_start = false;
    bool ready_in_time = false; // usb_thread reported its set-up done
    std::string failure;        // empty when the set-up worked

  private:
    Watcher() {
        bed_ = umockdev_testbed_new();
        if (!umockdev_in_mock_environment()) {
            failure = "libumockdev-preload is not active in this process";
            return;
        }
        present_at_start = plug(0x0A4A, 0xE1A1);
        // The test's own reference to the default context, for its callbacks.
        if (libusb_init_context(nullptr, nullptr, 0) != LIBUSB_SUCCESS) {
            failure = "libusb_init_context failed";
            return;
        }
        libusb_device **list = nullptr;
        const ssize_t count = libusb_get_device_list(nullptr, &list);
        libusb_free_device_list(list, 1);
        if (count != 1) {
            failure = "libusb sees " + std::to_string(count) + " devices in the testbed, not 1";
            return;
        }
        if (!register_log(before_watcher)) {
            return;
        }
        pthread_create(&thread_, nullptr, usb_thread, nullptr);
        ready_in_time = ventorelle::wait_usb_watch_ready(kEventDeadline);

        // The first event handled proves usb_thread registered: only it
        // handles libusb's events.
        const Device marker = plug(0x1D6B, 0x0002);
        if (!before_watcher.wait_for(marker.arrival)) {
            failure = "no hot-plug event arrived";
            return;
        }
        flag_after_start = flag();
        unplug(marker);
        before_watcher.wait_for(marker.departure);
        void *result = nullptr;
        if (pthread_tryjoin_np(thread_, &result) == 0) {
            failure = "usb_thread ended";
            return;
        }
        register_log(after_watcher);
    }

    ~Watcher() {
        // Removes the testbed's folder; the USB thread ends with the process.
        g_object_unref(bed_);
    }

    bool register_log(EventLog &log) {
        libusb_hotplug_callback_handle handle = 0;
        if (libusb_hotplug_register_callback(nullptr, kArrived | kLeft, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                             record_event, &log, &handle) != LIBUSB_SUCCESS) {
            failure = "libusb_hotplug_register_callback failed";
            return false;
        }
        return true;
    }

    UMockdevTestbed *bed_ = nullptr;
    int next_bus_ = 1;
    pthread_t thread_{};
};

class UsbWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(w().failure, "");
        set_flag(false);
    }

    // Leaves no device of this test behind for the next one.
    void TearDown() override {
        for (const Watcher::Device &d : plugged_) {
            w().unplug(d);
            EXPECT_TRUE(w().before_watcher.wait_for(d.departure));
        }
    }

    static Watcher &w() { return Watcher::get(); }

    Watcher::Device plug(std::uint16_t vendor, std::uint16_t product) {
        plugged_.push_back(w().plug(vendor, product));
        EXPECT_TRUE(w().before_watcher.wait_for(plugged_.back().arrival));
        return plugged_.back();
    }

    void unplug(const Watcher::Device &device) {
        unplug_without_waiting(device);
        EXPECT_TRUE(w().before_watcher.wait_for(device.departure));
    }

    void unplug_without_waiting(const Watcher::Device &device) {
        std::erase_if(plugged_, [&](const auto &d) { return d.syspath == device.syspath; });
        w().unplug(device);
    }

  private:
    std::vector<Watcher::Device> plugged_;
};

class MatchingDeviceTest : public UsbWatchTest,
                           public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(MatchingDeviceTest, ArrivalSetsAndDepartureClearsTheFlag) {
    const auto device = plug(0x0A4A, GetParam());
    EXPECT_TRUE(flag());
    unplug(device);
    EXPECT_FALSE(flag());
}

std::string hex_id(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", id);
    return text;
}

INSTANTIATE_TEST_SUITE_P(Products, MatchingDeviceTest,
                         ::testing::Values(0xE1A2, 0xE1B0, 0xE1A0, 0xE1B2),
                         [](const auto &test_case) { return "Product" + hex_id(test_case.param); });

struct OtherDevice {
    std::uint16_t vendor;
    std::uint16_t product;
};

class OtherDeviceTest : public UsbWatchTest, public ::testing::WithParamInterface<OtherDevice> {};

TEST_P(OtherDeviceTest, NeverChangesTheFlag) {
    const auto device = plug(GetParam().vendor, GetParam().product);
    EXPECT_FALSE(flag());
    set_flag(true);
    unplug(device);
    EXPECT_TRUE(flag());
}

INSTANTIATE_TEST_SUITE_P(Products, OtherDeviceTest,
                         ::testing::Values(OtherDevice{0x0A4A, 0xE1A3}, OtherDevice{0x0A4A, 0xE1AF},
                                           OtherDevice{0x0A4A, 0xE1B3},
                                           OtherDevice{0x1D6B, 0xE1A2}),
                         [](const auto &test_case) {
                             return "Vendor" + hex_id(test_case.param.vendor) + "Product" +
                                    hex_id(test_case.param.product);
                         });

// libusb's view of the devices already attached seeds the flag, so that a
// device whose first identity read fails is still known to be there.
TEST_F(UsbWatchTest, DevicePresentAtStartSetsTheFlag) {
    EXPECT_TRUE(w().flag_after_start);
    EXPECT_TRUE(w().ready_in_time);
    // No event reached the callbacks registered without enumeration.
    EXPECT_FALSE(w().before_watcher.ever_seen(w().present_at_start.arrival));
    // Its departure is an event like any other.
    set_flag(true);
    unplug(w().present_at_start);
    EXPECT_FALSE(flag());
}

TEST_F(UsbWatchTest, FlagDoesNotCountDevices) {
    const auto first = plug(0x0A4A, 0xE1A0);
    plug(0x0A4A, 0xE1B1);
    EXPECT_TRUE(flag());
    unplug(first);
    EXPECT_FALSE(flag());
}

// As when the sync thread holds the lock across an identity read.
TEST_F(UsbWatchTest, EventWhileLockIsHeldIsAppliedAfterRelease) {
    const auto device = plug(0x0A4A, 0xE1B0);
    ASSERT_TRUE(flag());

    pthread_mutex_lock(&mutex_handle);
    unplug_without_waiting(device);
    // The event has reached the USB thread; callback_usb_thread runs next.
    const bool delivered = w().after_watcher.wait_for(device.departure);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool held_flag = shared_usb_conn_state;
    const bool finished_early = w().before_watcher.pending(device.departure);
    pthread_mutex_unlock(&mutex_handle);

    ASSERT_TRUE(delivered);
    EXPECT_TRUE(held_flag) << "the flag changed while the lock was held";
    EXPECT_FALSE(finished_early) << "the callback did not wait for the lock";
    EXPECT_TRUE(w().before_watcher.wait_for(device.departure));
    EXPECT_FALSE(flag());
}

} // namespace
