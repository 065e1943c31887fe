// The device coming and going while the agent runs: umockdev's testbed in
// this process sends real hot-plug uevents to the daemon, which runs with
// umockdev's preload library, so its libusb sees them as it would a device.
#include "agent_frames.h"
#include "agent_harness.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"
#include "tests/support/usb_testbed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;
using ventorelle::test::Pki;
using ventorelle::test::SyncPeer;

namespace {

using namespace ventorelle::e2e;

// The device is attached before the agent starts, so the first identity read
// stands for it; the agent then runs with the preload library.
class HotplugTest : public ::testing::Test {
  protected:
    void start_with_device(std::uint16_t product, const char *debug_option) {
        ASSERT_TRUE(bed.mocked()) << "umockdev's preload library is not active in the test";
        device = bed.plug(0x0A4A, product);
        const fs::path profile = agent.root() / "device.profile";
        std::ofstream(profile) << "serial = " << kSerial << "\n";
        agent.write_settings("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                             "sync_server_port = " +
                             std::to_string(peer.port()) + "\n");
        agent.set_env("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH);
        agent.set_env("ZR5_SIM_PROFILE", profile.string());
        agent.set_env("SSL_CERT_FILE", Pki::shared().trust_bundle().string());
        agent.set_env("LD_PRELOAD", VENTORELLE_AGENT_PRELOAD);
        auto launched = agent.launch({debug_option});
        ASSERT_EQ(launched.status, 0) << launched.stderr;
        ASSERT_TRUE(peer.wait_connected(20s));
        ASSERT_TRUE(peer.wait_frame(20s)); // hello
        ASSERT_TRUE(AgentHarness::eventually(
            [&] { return agent.read("Ventorelle_UserData.json") == user_data(true, true); }));
    }

    ventorelle::test::UsbTestbed bed;
    AgentHarness agent;
    SyncPeer peer;
    std::string device;
};

TEST_F(HotplugTest, UnplugDropsTheLinkAndReplugBringsItBack) {
    start_with_device(0xE1A2, "-dmid");

    bed.unplug(device);
    ASSERT_TRUE(peer.wait_closed(20s));
    ASSERT_TRUE(AgentHarness::eventually([&] {
        return agent.read("Ventorelle_UserData.json") == user_data(false, false) &&
               count(agent.read("Ventorelle_Debug.log"), "Context was generated correctly.") == 2;
    }));
    const std::string log = agent.read("Ventorelle_Debug.log");
    const auto not_found = log.find("zr5 not found. Retrying to connect...");
    const auto disconnecting = log.find("Disconnecting Ventorelle client from server...");
    const auto destroyed = log.find("Disconnecting Ventorelle client...\n");
    ASSERT_NE(not_found, std::string::npos) << log;
    EXPECT_LT(not_found, disconnecting);
    EXPECT_LT(disconnecting, destroyed);

    device = bed.plug(0x0A4A, 0xE1A2);
    ASSERT_TRUE(peer.wait_connected(20s));
    ASSERT_TRUE(peer.wait_frame(20s));
    EXPECT_TRUE(AgentHarness::eventually(
        [&] { return agent.read("Ventorelle_UserData.json") == user_data(true, true); }));
}

TEST_F(HotplugTest, DevicesOfOtherProductsOrVendorsAreIgnored) {
    start_with_device(0xE1B0, "-d");

    // Unrelated devices leave; the link stays.
    const std::string other_product = bed.plug(0x0A4A, 0xE1A3);
    const std::string other_vendor = bed.plug(0x1D6B, 0xE1A2);
    bed.unplug(other_product);
    bed.unplug(other_vendor);
    EXPECT_FALSE(peer.wait_closed(3s));
    EXPECT_EQ(agent.read("Ventorelle_UserData.json"), user_data(true, true));

    bed.unplug(device);
    EXPECT_TRUE(peer.wait_closed(20s));
}

} // namespace
