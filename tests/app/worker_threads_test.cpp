// The agent's three threads together in one process: the start-up on the
// main thread, the USB thread following umockdev's hot-plug events, and the
// sync thread linking to a loopback sync peer, until a stop signal. Under the
// thread sanitizer this is where the threads meet: the presence flag, the
// stop flag, AppData handed from the start-up to the sync thread, and the
// device tool run from both the main and the sync thread.
#include "app/worker.h"
#include "net/settings/settings.h"
#include "state/app_data.h"
#include "state/stop.h"
#include "tests/e2e/agent_frames.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_testbed.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ventorelle::e2e::agent_frame;
using ventorelle::e2e::hello_frame;
using ventorelle::e2e::kSerial;
using ventorelle::e2e::server_frame;
using ventorelle::e2e::user_data;
using ventorelle::test::Pki;
using ventorelle::test::ScopedEnv;
using ventorelle::test::SyncPeer;
using ventorelle::test::TempDir;
using ventorelle::test::UsbTestbed;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kVendor = 0x0A4A;
constexpr std::uint16_t kProduct = 0xE1A2;

struct Outcome {
    bool linked = false;
    bool answered = false;
    bool closed_on_unplug = false;
    bool back_on_replug = false;
    Clock::time_point stop_sent;
};

// Plays the server and the user from a thread of the test's own, and stops
// the agent in every case, so that run_workers() returns.
void drive(UsbTestbed &bed, std::string &device, SyncPeer &peer, Outcome &out) {
    out.linked = peer.wait_connected(20s) && peer.wait_frame(20s) == hello_frame();
    if (out.linked) {
        peer.send_frame(server_frame(1, 0));
        out.answered = peer.wait_frame(20s) == agent_frame(1, 0, {1, 2, 2, 2});
        bed.unplug(device);
        out.closed_on_unplug = peer.wait_closed(20s).has_value();
        device = bed.plug(kVendor, kProduct);
        out.back_on_replug = peer.wait_connected(20s) && peer.wait_frame(20s) == hello_frame();
    }
    // Sent to the process, as a user stops the agent: it may land on any
    // thread that does not block it, this one or a library's included, so
    // the stop flag must be safe to set from any thread. (Not raise(): it
    // targets this thread alone, and umockdev's preload library, which
    // saves and restores signal masks through one shared variable, can
    // leave this thread with the agent's threads' mask, the stop signals
    // blocked; a signal pending on a thread that then ends is lost.)
    out.stop_sent = Clock::now();
    ::kill(::getpid(), SIGUSR1);
}

TEST(WorkerThreads, StartLinkUnplugReplugAndStopInOneProcess) {
    UsbTestbed bed;
    ASSERT_TRUE(bed.mocked()) << "umockdev's preload library is not active in the test";
    TempDir root("ventorelle-workers");
    const std::filesystem::path work = root / "work";
    std::filesystem::create_directory(work);
    ventorelle::test::write_text(root / "device.profile",
                                 "serial = " + std::to_string(kSerial) + "\n");
    // The agent reads these once, on first use.
    ScopedEnv work_env("VENTORELLE_WORK_DIR", work.string());
    ScopedEnv tool("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH);
    ScopedEnv profile("ZR5_SIM_PROFILE", (root / "device.profile").string());
    ScopedEnv trust("SSL_CERT_FILE", Pki::shared().trust_bundle().string());

    SyncPeer peer;
    NetSettings settings;
    settings.sync_server_address = "127.0.0.1";
    settings.server_host_name = "localhost";
    settings.sync_server_port = peer.port();
    ventorelle::install_net_settings(std::move(settings));
    AppData_init(&AppData);

    // The sync thread installs the same handler; doing it first keeps a stop
    // that comes before the sync thread runs from ending the test process.
    std::signal(SIGUSR1, sigusr1_handler);
    // Attached before the start: the first identity read stands for it.
    std::string device = bed.plug(kVendor, kProduct);
    Outcome out;
    std::thread driver(drive, std::ref(bed), std::ref(device), std::ref(peer), std::ref(out));
    const int status = ventorelle::run_workers();
    const Clock::time_point returned = Clock::now();
    driver.join();

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out.linked) << "no hello after the start";
    EXPECT_TRUE(out.answered) << "no version reply";
    EXPECT_TRUE(out.closed_on_unplug) << "the link stayed up after the unplug";
    EXPECT_TRUE(out.back_on_replug) << "no new link after the replug";
    // Generous for a loaded machine; a stuck stop takes far longer.
    EXPECT_LT(returned - out.stop_sent, 5s);
    EXPECT_EQ(ventorelle::test::read_text(work / "Ventorelle_UserData.json"),
              user_data(false, false));
}

} // namespace
