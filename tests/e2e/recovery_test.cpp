// The fault table: each row drives the shipped agent into one fault state
// against loopback peers, the simulated device tool and, where presence
// matters, umockdev's testbed, and asserts that the agent recovers by itself:
// the link comes back, the answer is given, descriptors stay flat, and an
// orderly stop is prompt (measured times are printed as "[stop] ...").
#include "agent_frames.h"
#include "agent_harness.h"
#include "link_checks.h"
#include "tests/support/download_peer.h"
#include "tests/support/hex.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/usb_testbed.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::test::DownloadPeer;
using ventorelle::test::Pki;
using ventorelle::test::SyncPeer;
using ventorelle::test::to_hex;

namespace {

using namespace ventorelle::e2e;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kZr5Vendor = 0x0A4A;
constexpr std::uint16_t kZr5Product = 0xE1A2;
// Model 52's MCU file.
constexpr int kFirmwareId = 260;
// A stop must end the agent within this, in every state but an install.
constexpr auto kStopBound = 5s;
// A query the tool never answers is ended at 10 s; this leaves room.
constexpr auto kQueryAnswerBound = 20s;
const std::string kRawWord = "EA0000000000000001";
const std::string kFailedReply = "00000DEADBEE00000";

Bytes padded(const std::string &s, std::size_t size) {
    Bytes b = text(s);
    b.resize(size, 0);
    return b;
}

// One agent with everything around it; a row uses what it needs.
class Rig {
  public:
    Rig() {
        profile_ = agent.root() / "device.profile";
        trace_ = agent.root() / "tool.trace";
        write_profile("");
        download.set_file("mcu", kFirmwareId, Bytes(4000, 0x5A));
        settings();
        agent.set_env("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH);
        agent.set_env("ZR5_SIM_PROFILE", profile_.string());
        agent.set_env("SSL_CERT_FILE", Pki::shared().trust_bundle().string());
        agent.set_env("LD_PRELOAD", VENTORELLE_AGENT_PRELOAD);
    }

    // The simulated device, with `extra` profile lines.
    void write_profile(const std::string &extra) const {
        const fs::path tmp = profile_.string() + ".tmp";
        std::ofstream(tmp) << "serial = " << kSerial << "\ntrace = " << trace_.string() << "\n"
                           << extra;
        fs::rename(tmp, profile_);
    }

    // The link goes to `sync_port` (a proxy in front of the peer), else to
    // the peer.
    void settings(std::uint16_t sync_port = 0) {
        agent.write_settings("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                             "sync_server_port = " +
                             std::to_string(sync_port != 0 ? sync_port : peer.port()) +
                             "\ndownload_port = " + std::to_string(download.port()) + "\n");
    }

    pid_t start(const std::vector<std::string> &args = {"-dmid"}) {
        const auto r = agent.launch(args);
        EXPECT_EQ(r.status, 0) << r.stderr;
        pid = agent.lock_pid().value_or(0);
        EXPECT_GT(pid, 0);
        return pid;
    }

    // The link is up: a connection that starts with the hello.
    testing::AssertionResult linked(std::chrono::milliseconds within = 20s) {
        if (!peer.wait_connected(within)) {
            return testing::AssertionFailure() << "no connection\n" << log();
        }
        const auto hello = peer.wait_frame(20s);
        if (!hello || *hello != hello_frame()) {
            return testing::AssertionFailure() << "no hello";
        }
        if (!AgentHarness::eventually([&] { return user_data_is(true, true); })) {
            return testing::AssertionFailure() << agent.read("Ventorelle_UserData.json");
        }
        return testing::AssertionSuccess();
    }

    bool user_data_is(bool usb, bool wss) const {
        return agent.read("Ventorelle_UserData.json") == user_data(usb, wss);
    }

    // No device identified (and none ever was: the serial number is 0).
    bool unidentified() const {
        return agent.read("Ventorelle_UserData.json").find("\"usb_connected\": false") !=
               std::string::npos;
    }

    std::optional<Bytes> ask(const Bytes &frame, std::chrono::milliseconds within = 20s) {
        EXPECT_TRUE(peer.send_frame(frame));
        return peer.wait_frame(within);
    }

    testing::AssertionResult downloads_ok() {
        const auto reply = ask(server_frame(3, 1));
        if (!reply || *reply != agent_frame(3, 2, text("DOWNLOAD_OK"))) {
            return testing::AssertionFailure()
                   << "no DOWNLOAD_OK: " << (reply ? to_hex(*reply) : "nothing");
        }
        return testing::AssertionSuccess();
    }

    std::string log() const { return agent.read("Ventorelle_Debug.log"); }

    // "begin update", "end raw", ...: the tool runs in the order they went.
    std::vector<std::string> trace() const {
        std::vector<std::string> events;
        std::ifstream in(trace_);
        for (std::string line; std::getline(in, line);) {
            events.push_back(line.substr(0, line.rfind(' ')));
        }
        return events;
    }

    bool traced(const std::string &event) const {
        const auto t = trace();
        return std::find(t.begin(), t.end(), event) != t.end();
    }

    int descriptors() const { return AgentHarness::open_descriptors(pid); }

    // The count comes back to `baseline` once the fault is over.
    testing::AssertionResult descriptors_back_to(int baseline) const {
        int now = -1;
        if (AgentHarness::eventually([&] { return (now = descriptors()) == baseline; }, 10s)) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << now << " descriptors, " << baseline << " before";
    }

    // Stops the agent with `sig` and asserts an orderly end within `bound`.
    void stop_within(int sig, std::chrono::milliseconds bound, const std::string &state) {
        ASSERT_GT(pid, 0);
        const auto sent = Clock::now();
        ASSERT_EQ(::kill(pid, sig), 0);
        const auto end = agent.wait_daemon_end(pid, bound + 20s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        std::cout << "[stop] " << state << ": " << took.count() << " ms\n";
        ASSERT_TRUE(end) << "the agent did not end";
        EXPECT_TRUE(end->exited);
        EXPECT_EQ(end->exit_status, 0);
        EXPECT_LE(took, bound) << log();
        pid = 0;
    }

    AgentHarness agent;
    SyncPeer peer;
    DownloadPeer download;
    ventorelle::test::UsbTestbed bed;
    pid_t pid = 0;

  private:
    fs::path profile_;
    fs::path trace_;
};

std::size_t log_count(const Rig &rig, const std::string &line) {
    return count(rig.log(), line);
}

// ---- item 1: updating mode never strands the link ----

void link_lost_while_updating(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    const int baseline = rig.descriptors();
    ASSERT_TRUE(rig.downloads_ok());

    // The server restarts before it asks for the update: the agent must
    // come back after a lost link's spread (below 5 s) and a tick, not after
    // ten minutes.
    ASSERT_TRUE(rig.peer.close());
    ASSERT_TRUE(rig.peer.wait_closed(10s));
    ASSERT_TRUE(rig.linked(10s));
    EXPECT_TRUE(rig.descriptors_back_to(baseline));
    rig.stop_within(SIGINT, kStopBound, "connected after a lost update");
}

void pings_answered_during_a_long_download(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(rig.peer.keepalive(1000ms, 2000ms));
    ASSERT_TRUE(rig.peer.wait_pong(10s));
    const int baseline = rig.descriptors();
    // About 8 s of download: 40 pieces 200 ms apart.
    ASSERT_TRUE(rig.download.serve_slow(100, 200ms));

    const auto started = Clock::now();
    ASSERT_TRUE(rig.downloads_ok());
    EXPECT_GE(Clock::now() - started, 6s) << "the download was not the long one";
    int pongs = 0;
    while (rig.peer.wait_pong(0ms)) {
        ++pongs;
    }
    EXPECT_GE(pongs, 4) << "pings went unanswered during the download";
    EXPECT_FALSE(rig.peer.wait_ping_timeout(0ms));
    EXPECT_FALSE(rig.peer.wait_closed(0ms)) << "the server dropped the link";
    EXPECT_TRUE(rig.descriptors_back_to(baseline));
    rig.stop_within(SIGUSR1, kStopBound, "connected after a long download");
}

// The server restarts while the agent downloads for it: the download is
// abandoned and the agent reconnects after the lost link's spread, whatever
// the tick did meanwhile.
void link_lost_during_a_download(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(rig.download.serve_slow(100, 200ms)); // about 8 s
    ASSERT_TRUE(rig.peer.send_frame(server_frame(3, 1)));
    ASSERT_TRUE(rig.download.wait_request(10s));
    std::this_thread::sleep_for(1500ms); // a tick falls due in the download
    ASSERT_TRUE(rig.peer.close());
    ASSERT_TRUE(rig.peer.wait_closed(10s));
    ASSERT_TRUE(rig.linked(10s));
    EXPECT_NE(count(rig.log(), "Download abandoned: the sync link that asked for it is gone"), 0u);
    rig.stop_within(SIGINT, kStopBound, "connected after a lost download");
}

// A frame that comes while a download is in hand waits for it, then is
// answered on the same connection.
void frame_during_a_download_waits_its_turn(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(rig.download.serve_slow(400, 300ms)); // about 3 s
    ASSERT_TRUE(rig.peer.send_frame(server_frame(3, 1)));
    ASSERT_TRUE(rig.download.wait_request(10s));
    ASSERT_TRUE(rig.peer.send_frame(server_frame(1, 0)));

    const auto first = rig.peer.wait_frame(20s);
    const auto second = rig.peer.wait_frame(20s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(to_hex(*first), to_hex(agent_frame(3, 2, text("DOWNLOAD_OK"))));
    EXPECT_EQ(to_hex(*second), to_hex(agent_frame(1, 0, Bytes{1, 2, 2, 2})));
    EXPECT_FALSE(rig.peer.wait_closed(0ms));
    rig.stop_within(SIGINT, kStopBound, "connected after a download");
}

// ---- item 2: a device attached at start whose first read fails ----

void attached_device_whose_first_read_fails(Rig &rig) {
    ASSERT_TRUE(rig.bed.mocked());
    rig.bed.plug(kZr5Vendor, kZr5Product);
    rig.write_profile("fail.serial = timeout\n");
    rig.start();
    ASSERT_TRUE(AgentHarness::eventually([&] { return rig.traced("begin serial"); }));
    EXPECT_FALSE(rig.peer.wait_connected(3s));
    EXPECT_TRUE(rig.unidentified());

    // The device answers now; nothing was unplugged or plugged.
    rig.write_profile("");
    ASSERT_TRUE(rig.linked());
    rig.stop_within(SIGUSR1, kStopBound, "connected");
}

// ---- item 3: the device tool cannot freeze the agent ----

void query_answered_at_the_limit(Rig &rig, const std::string &profile) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    const int baseline = rig.descriptors();
    rig.write_profile(profile);

    const auto asked = Clock::now();
    const auto reply = rig.ask(server_frame(2, 0, text(kRawWord)), kQueryAnswerBound);
    ASSERT_TRUE(reply) << "no answer to the raw command";
    EXPECT_EQ(to_hex(*reply), to_hex(agent_frame(2, 0, padded(kFailedReply, 18))));
    EXPECT_GE(Clock::now() - asked, 9s);
    // Not frozen: the next request is answered at once.
    rig.write_profile("");
    const auto version = rig.ask(server_frame(1, 0), 5s);
    ASSERT_TRUE(version);
    EXPECT_EQ(to_hex(*version), to_hex(agent_frame(1, 0, Bytes{1, 2, 2, 2})));
    EXPECT_FALSE(rig.peer.wait_closed(0ms));
    // The 10 s the query held the sync thread up are the agent's own: no wake.
    EXPECT_EQ(log_count(rig, "the link is proved with a ping"), 0u) << rig.log();
    EXPECT_TRUE(rig.descriptors_back_to(baseline));
    rig.stop_within(SIGINT, kStopBound, "connected after a timed-out query");
}

void hanging_tool(Rig &rig) {
    query_answered_at_the_limit(rig, "delay_ms.raw = 3600000\n");
}

void tool_child_holding_the_output(Rig &rig) {
    query_answered_at_the_limit(rig, "linger_ms.raw = 3600000\n");
}

// A firmware install is never ended: an orderly stop waits for it.
void stop_during_an_install(Rig &rig) {
    rig.start({"-d"});
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(rig.downloads_ok());
    rig.write_profile("delay_ms.update = 4000\n");
    ASSERT_TRUE(rig.peer.send_frame(server_frame(3, 6)));
    ASSERT_TRUE(AgentHarness::eventually([&] { return rig.traced("begin update"); }));

    rig.stop_within(SIGINT, 4000ms + kStopBound, "during a 4 s install");
    EXPECT_TRUE(rig.traced("end update")) << "the install was cut short";
    EXPECT_EQ(log_count(rig, "Stop requested during a firmware install"), 1u) << rig.log();
}

// The agent is ended (SIGTERM, as the next start does) while the tool
// flashes: the tool goes on, and the new agent's first device query waits
// for the install to end.
void install_across_a_restart(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(rig.downloads_ok());
    rig.write_profile("delay_ms.update = 5000\n");
    ASSERT_TRUE(rig.peer.send_frame(server_frame(3, 6)));
    ASSERT_TRUE(AgentHarness::eventually([&] { return rig.traced("begin update"); }));
    const pid_t first = rig.pid;

    rig.start(); // ends the first agent, as any new start does
    EXPECT_NE(rig.pid, first);
    EXPECT_FALSE(AgentHarness::running(first));
    ASSERT_TRUE(rig.linked(30s));

    const auto t = rig.trace();
    const auto begin = std::find(t.begin(), t.end(), "begin update");
    const auto end = std::find(t.begin(), t.end(), "end update");
    ASSERT_NE(end, t.end()) << "the install did not finish";
    // No run of either agent went between the install's start and its end.
    EXPECT_EQ(end - begin, 1) << testing::PrintToString(t);
    rig.stop_within(SIGUSR1, kStopBound, "connected after a restart");
}

void unusable_tool_logged_once_per_change(Rig &rig) {
    ASSERT_TRUE(rig.bed.mocked());
    rig.bed.plug(kZr5Vendor, kZr5Product);
    const fs::path tool = rig.agent.root() / "tool";
    rig.agent.set_env("VENTORELLE_DEVICE_TOOL", tool.string());
    rig.start();
    // Several ticks, each trying the missing tool.
    ASSERT_TRUE(AgentHarness::eventually([&] { return log_count(rig, "cannot be run") > 0; }))
        << rig.log();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(log_count(rig, "cannot be run"), 1u) << rig.log();

    fs::create_symlink(ZR5_SIM_TOOL_PATH, tool);
    ASSERT_TRUE(rig.linked());
    EXPECT_EQ(log_count(rig, "cannot be run"), 1u) << rig.log();
    EXPECT_EQ(log_count(rig, "can be run again"), 1u) << rig.log();
    rig.stop_within(SIGINT, kStopBound, "connected");
}

// ---- item 4: a stop is prompt in every other state ----

void stop_while_idle(Rig &rig) {
    rig.write_profile("fail.serial = io\n");
    rig.start();
    ASSERT_TRUE(AgentHarness::eventually([&] { return rig.unidentified(); }));
    ASSERT_TRUE(AgentHarness::eventually(
        [&] { return log_count(rig, "Context was generated correctly.") == 1; }));
    rig.stop_within(SIGINT, kStopBound, "idle, no device");
}

void stop_while_connecting(Rig &rig) {
    ASSERT_TRUE(rig.peer.stall(true));
    rig.start();
    ASSERT_TRUE(rig.peer.wait_stalled(20s));
    rig.stop_within(SIGUSR1, kStopBound, "connecting (upgrade unanswered)");
}

void stop_while_connected(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    rig.stop_within(SIGINT, kStopBound, "connected");
}

void stop_during_a_query(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    rig.write_profile("delay_ms.raw = 3600000\n");
    ASSERT_TRUE(rig.peer.send_frame(server_frame(2, 0, text(kRawWord))));
    ASSERT_TRUE(AgentHarness::eventually([&] { return rig.traced("begin raw"); }));
    rig.stop_within(SIGUSR1, kStopBound, "during a hanging query");
}

// The download peer sends the body in pieces of `piece` bytes, `gap` apart.
void stop_during_a_download(Rig &rig, std::size_t piece, std::chrono::milliseconds gap, int sig,
                            const std::string &state) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(rig.download.serve_slow(piece, gap));
    ASSERT_TRUE(rig.peer.send_frame(server_frame(3, 1)));
    ASSERT_TRUE(rig.download.wait_request(10s));
    std::this_thread::sleep_for(1s);
    rig.stop_within(sig, kStopBound, state);
}

void stop_during_a_stalled_download(Rig &rig) {
    // One piece, then nothing for a minute.
    stop_during_a_download(rig, 1000, 60000ms, SIGINT, "during a stalled download");
}

void stop_during_a_trickling_download(Rig &rig) {
    stop_during_a_download(rig, 1, 100ms, SIGUSR1, "during a trickling download");
}

// ---- item 5: resources stay flat ----

// A step repeated a hundred times leaves as many descriptors as the first
// left, and memory within `memory_bound_kib` of what it was then.
void flat_over_100(Rig &rig, const std::string &what, testing::AssertionResult (*step)(Rig &),
                   long memory_bound_kib) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(step(rig));
    const int after_first = rig.descriptors();
    const long memory_after_first = AgentHarness::resident_kib(rig.pid);
    for (int i = 1; i < 100; ++i) {
        ASSERT_TRUE(step(rig)) << what << " " << i + 1;
    }
    EXPECT_TRUE(rig.descriptors_back_to(after_first));
    const long grown = AgentHarness::resident_kib(rig.pid) - memory_after_first;
    std::cout << "[resources] 100 " << what << ": " << rig.descriptors() << " descriptors, memory "
              << grown << " KiB more than after the first\n";
    EXPECT_LT(grown, memory_bound_kib);
    rig.stop_within(SIGINT, kStopBound, "connected after 100 " + what);
}

void flat_over_100_downloads(Rig &rig) {
    // Each download keeps its 1 MB firmware buffer until the next one; what
    // would grow per download is far above the bound.
    flat_over_100(
        rig, "downloads", [](Rig &r) { return r.downloads_ok(); }, 4096);
}

// The server asks each time to come back at once (1013 with 0 s): a link
// closed after a moment would otherwise count as a failure and space the
// reconnects by the back-off.
void flat_over_100_reconnects(Rig &rig) {
    flat_over_100(
        rig, "reconnects",
        [](Rig &r) {
            if (!r.peer.try_later("0")) {
                return testing::AssertionFailure() << "the peer could not close the link";
            }
            return comes_back_with_hello(r.peer);
        },
        2048);
}

// Each unplug and replug rebuilds the sync context.
void flat_over_context_rebuilds(Rig &rig) {
    ASSERT_TRUE(rig.bed.mocked());
    std::string device = rig.bed.plug(kZr5Vendor, kZr5Product);
    rig.start();
    ASSERT_TRUE(rig.linked());
    int after_first = -1;
    for (int i = 0; i < 10; ++i) {
        rig.bed.unplug(device);
        ASSERT_TRUE(rig.peer.wait_closed(20s));
        device = rig.bed.plug(kZr5Vendor, kZr5Product);
        ASSERT_TRUE(rig.linked()) << "rebuild " << i + 1;
        if (i == 0) {
            after_first = rig.descriptors();
        }
    }
    EXPECT_EQ(log_count(rig, "Context was generated correctly."), 11u);
    EXPECT_TRUE(rig.descriptors_back_to(after_first));
    rig.stop_within(SIGINT, kStopBound, "connected after 10 rebuilds");
}

// ---- item 6: failures of the sync context are retried ----

// Processor time the process has used so far (user and system).
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stol(field);
        }
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// No new descriptor can be had (every number below the limit is taken, and
// polls still work) when the device goes away: the rebuilt sync context
// cannot be made. It is made again after growing pauses, not in a spin, and
// networking comes back once descriptors do.
void sync_context_creation_retried(Rig &rig) {
    ASSERT_TRUE(rig.bed.mocked());
    const std::string device = rig.bed.plug(kZr5Vendor, kZr5Product);
    rig.start();
    ASSERT_TRUE(rig.linked());
    const int baseline = rig.descriptors();

    rlimit normal{};
    ASSERT_EQ(::prlimit(rig.pid, RLIMIT_NOFILE, nullptr, &normal), 0);
    const rlimit scarce{3, normal.rlim_max};
    ASSERT_EQ(::prlimit(rig.pid, RLIMIT_NOFILE, &scarce, nullptr), 0);
    rig.bed.unplug(device);
    ASSERT_TRUE(rig.peer.wait_closed(20s));
    ASSERT_TRUE(AgentHarness::eventually([&] { return log_count(rig, "lws init failed") >= 1; }))
        << rig.log();
    const auto first_failure = Clock::now();
    const auto cpu_before = cpu_time(rig.pid);
    ASSERT_TRUE(
        AgentHarness::eventually([&] { return log_count(rig, "lws init failed") >= 3; }, 20s))
        << rig.log();
    // Attempts after 1 s and 2 s more: a back-off, not a spin.
    EXPECT_GE(Clock::now() - first_failure, 2500ms);
    EXPECT_LE(log_count(rig, "lws init failed"), 4u);
    const auto cpu_used = cpu_time(rig.pid) - cpu_before;
    std::cout << "[resources] " << cpu_used.count() << " ms of processor time while failing\n";
    EXPECT_LT(cpu_used, 500ms);

    ASSERT_EQ(::prlimit(rig.pid, RLIMIT_NOFILE, &normal, nullptr), 0);
    rig.bed.plug(kZr5Vendor, kZr5Product);
    ASSERT_TRUE(rig.linked(30s));
    EXPECT_TRUE(rig.descriptors_back_to(baseline));
    rig.stop_within(SIGUSR1, kStopBound, "connected after failed contexts");
}

// ---- item 7: smaller faults ----

// The log's path is taken by a link the agent will not follow, so the tick
// cannot reopen it; the file it still writes to must keep its limit.
void debug_log_limit_while_not_reopened(Rig &rig) {
    rig.start({"-d"});
    ASSERT_TRUE(rig.linked());
    const fs::path log = rig.agent.work() / "Ventorelle_Debug.log";
    const fs::path held = rig.agent.root() / "held.log";
    fs::rename(log, held);
    fs::create_symlink(rig.agent.root() / "elsewhere.log", log);
    std::this_thread::sleep_for(1500ms); // a tick or two fail to reopen it
    // The file grows to the limit (sparse, as a log written for months).
    fs::resize_file(held, 134217728u);

    EXPECT_TRUE(AgentHarness::eventually([&] { return fs::file_size(held) < 1u << 20; }, 10s))
        << fs::file_size(held) << " bytes";
    EXPECT_FALSE(fs::exists(rig.agent.root() / "elsewhere.log"));

    // The path is usable again: the next tick takes it back.
    fs::remove(log);
    EXPECT_TRUE(AgentHarness::eventually([&] { return fs::exists(log); }, 10s));
    rig.stop_within(SIGINT, kStopBound, "connected");
}

void relative_work_folder(Rig &rig) {
    rig.agent.use_relative_work_dir("relative-work");
    rig.start();
    ASSERT_TRUE(rig.linked());
    const fs::path work = rig.agent.root() / "relative-work";
    // Launcher (lock file) and daemon (status files, log) agree.
    EXPECT_TRUE(fs::exists(work / ".Ventorelle-lock"));
    EXPECT_TRUE(fs::exists(work / "Ventorelle_Version.json"));
    EXPECT_TRUE(fs::exists(work / "Ventorelle_Debug.log"));
    EXPECT_EQ(rig.agent.lock_pid().value_or(0), rig.pid);
    rig.stop_within(SIGUSR1, kStopBound, "connected");
}

// ---- a link fit for a fleet ----

std::chrono::milliseconds left_until(Clock::time_point end) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()),
                    std::chrono::milliseconds(0));
}

// Upgrade requests the peer has seen and not yet reported here.
void forget_handshakes(Rig &rig) {
    while (rig.peer.wait_handshake(0ms)) {
    }
}

long seconds_since(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count());
}

// While the server refuses, attempts thin out (the peer counts them per
// 10 s); once it takes them again the agent is back within the longest pause.
void refusing_server_sees_attempts_thin_out(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(rig.peer.refuse(true));
    ASSERT_TRUE(rig.peer.drop());
    const auto dropped = Clock::now();
    int first_half = 0;
    int second_half = 0;
    while (rig.peer.wait_refused(left_until(dropped + 20s))) {
        ++(Clock::now() < dropped + 10s ? first_half : second_half);
    }
    std::cout << "[attempts] " << first_half << " in the first 10 s, " << second_half
              << " in the next 10 s\n";
    // Retried once a second, either half would see about ten. The pauses
    // after the fourth failure are drawn below 8, 16, 32 s.
    EXPECT_GE(first_half, 2) << rig.log();
    EXPECT_LE(second_half, 4) << rig.log();
    EXPECT_NE(log_count(rig, "Next connection attempt in"), 0u);

    ASSERT_TRUE(rig.peer.refuse(false));
    const auto back = Clock::now();
    ASSERT_TRUE(rig.linked(75s)) << "not back within the longest pause";
    std::cout << "[return] linked " << seconds_since(back) << " s after the server came back\n";
}

// A server that accepts every link and closes it at once (1008: it stopped
// trusting the client; an overloaded service behind a balancer does the
// same): each link lost before it stood 30 s counts as a failure, so
// attempts thin out as they do against a server that refuses. Retried at
// every tick, 30 s would see about 30; the pauses after the lost links are
// drawn below 5, 5, 5, 8, 16, 32 s.
void accepting_and_dropping_server_sees_attempts_thin_out(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(rig.peer.shut(1008));
    ASSERT_TRUE(rig.peer.close(1008));
    ASSERT_TRUE(rig.peer.wait_closed(10s));
    const auto dropped = Clock::now();
    std::vector<long> at_ms;
    while (rig.peer.wait_connected(left_until(dropped + 30s))) {
        at_ms.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped).count()));
    }
    std::cout << "[attempts] " << at_ms.size() << " links in 30 s, at ms:";
    for (const long t : at_ms) {
        std::cout << " " << t;
    }
    std::cout << "\n";
    // The first attempts come within the lost link's spread and a tick each.
    ASSERT_GE(at_ms.size(), 2u) << rig.log();
    EXPECT_LT(at_ms[0], 7000) << rig.log();
    EXPECT_LE(at_ms.size(), 10u) << rig.log();
    EXPECT_NE(log_count(rig, "Next connection attempt in"), 0u);

    ASSERT_TRUE(rig.peer.shut(std::nullopt));
    // What the links that were shut left behind is not the new link.
    while (rig.peer.wait_connected(0ms) || rig.peer.wait_frame(0ms)) {
    }
    ASSERT_TRUE(rig.linked(75s)) << "not back within the longest pause";
}

// A close 1013 (Try Again Later) with a number of seconds in its reason:
// no attempt comes before them.
void try_again_later_close_is_honoured(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    forget_handshakes(rig);
    const auto asked = Clock::now();
    ASSERT_TRUE(rig.peer.try_later("busy, try again in 6 s"));
    ASSERT_TRUE(rig.peer.wait_closed(10s));
    // The agent's wait starts after `asked`; a lost link's draw without it.
    EXPECT_FALSE(rig.peer.wait_handshake(left_until(asked + 5s))) << "an attempt before 6 s";
    ASSERT_TRUE(rig.linked(20s));
    EXPECT_EQ(log_count(rig, "The server asks to wait 6 s before connecting again: 1013 busy, "
                             "try again in 6 s"),
              1u)
        << rig.log();
}

// An upgrade answered 503 with Retry-After: no attempt before it.
void busy_answer_is_honoured(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(rig.peer.busy(6s));
    ASSERT_TRUE(rig.peer.drop());
    ASSERT_TRUE(rig.peer.wait_refused(10s));
    const auto answered = Clock::now();
    ASSERT_TRUE(rig.peer.busy(std::nullopt));
    forget_handshakes(rig);
    // The agent read the answer after the peer reported it; the margin
    // covers the report's way here on a busy machine.
    EXPECT_FALSE(rig.peer.wait_handshake(left_until(answered + 4s))) << "an attempt before 6 s";
    ASSERT_TRUE(rig.linked(20s));
    EXPECT_EQ(
        log_count(rig, "The server asks to wait 6 s before connecting again: 503, Retry-After: 6"),
        1u)
        << rig.log();
}

// A link that carries nothing any more but stays open (a vanished host, an
// expired NAT mapping): the agent's ping after 30 s of quiet goes unanswered,
// it hangs up 15 s later and reconnects after the lost link's spread.
void blackholed_link_is_noticed(Rig &rig) {
    ventorelle::test::TcpProxy proxy(rig.peer.port());
    rig.settings(proxy.port());
    rig.start();
    ASSERT_TRUE(rig.linked());
    proxy.blackhole();
    const auto cut = Clock::now();
    ASSERT_TRUE(rig.linked(75s)) << "the dead link was not noticed";
    std::cout << "[dead link] linked again " << seconds_since(cut) << " s after the cut\n";
    EXPECT_EQ(proxy.accepted(), 2);
    EXPECT_EQ(log_count(rig, "is down: no pong came within 15 s of the agent's ping; the agent "
                             "hung up"),
              1u)
        << rig.log();
    rig.stop_within(SIGINT, kStopBound, "connected after a dead link");
}

// Longer than the lateness that makes a tick a wake (5 s), as a laptop's
// sleep looks to the agent: frozen, then thawed with its clocks moved on.
constexpr auto kFreeze = 12s;

// The agent frozen for kFreeze, with `meanwhile` done to its path.
template <typename Meanwhile> void freeze(Rig &rig, Meanwhile &&meanwhile) {
    ASSERT_EQ(::kill(rig.pid, SIGSTOP), 0);
    meanwhile();
    std::this_thread::sleep_for(kFreeze);
    ASSERT_EQ(::kill(rig.pid, SIGCONT), 0);
}

long ms_since(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Frozen while its path died (the server forgot the link; new connections
// work): the late tick has the link proved, no pong comes, and a new link
// follows at once instead of after the idle ping's 45 s.
void frozen_with_a_dead_path(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    forget_handshakes(rig);
    freeze(rig, [&] { EXPECT_TRUE(rig.peer.forget()); });
    const auto thawed = Clock::now();
    ASSERT_TRUE(rig.linked(20s)) << "no new link after the wake\n" << rig.log();
    std::cout << "[wake] dead path: linked again " << ms_since(thawed) << " ms after the thaw\n";
    EXPECT_NE(log_count(rig, "is down: no answer to a ping within 3 s after a wake"), 0u)
        << rig.log();
    EXPECT_EQ(log_count(rig, "the link is proved with a ping"), 1u) << rig.log();
    EXPECT_TRUE(rig.peer.wait_handshake(0ms));
    EXPECT_FALSE(rig.peer.wait_handshake(0ms)) << "more than one attempt after the wake";
}

// The same, with new links refused for a while: the desktop file says the
// link is down once the proof failed, not when the idle check would notice.
void frozen_with_a_dead_path_shows_the_link_down(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    freeze(rig, [&] {
        EXPECT_TRUE(rig.peer.forget());
        EXPECT_TRUE(rig.peer.refuse(true));
    });
    const auto thawed = Clock::now();
    // The tick comes within 1 s and the ping's limit is 3 s; the idle
    // check would take 15 s more.
    ASSERT_TRUE(AgentHarness::eventually([&] { return rig.user_data_is(true, false); }, 10s))
        << rig.agent.read("Ventorelle_UserData.json") << rig.log();
    std::cout << "[wake] dead path: shown down " << ms_since(thawed) << " ms after the thaw\n";
    // The status file is written by the next listener of the same change:
    // a moment after the desktop file.
    EXPECT_TRUE(AgentHarness::eventually(
        [&] {
            return rig.agent.read("Ventorelle_Status.json").find("no answer to a ping") !=
                   std::string::npos;
        },
        2s))
        << rig.agent.read("Ventorelle_Status.json");
    ASSERT_TRUE(rig.peer.refuse(false));
    ASSERT_TRUE(rig.linked(30s)) << rig.log();
}

// Frozen while the server closed the link: back at the first tick after
// the thaw, with no pause drawn for the lost link.
void frozen_while_the_link_closed(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    freeze(rig, [&] {
        EXPECT_TRUE(rig.peer.drop());
        EXPECT_TRUE(rig.peer.wait_closed(10s));
    });
    const auto thawed = Clock::now();
    ASSERT_TRUE(rig.linked(10s)) << rig.log();
    std::cout << "[wake] closed link: linked again " << ms_since(thawed) << " ms after the thaw\n";
    EXPECT_EQ(log_count(rig, "Next connection attempt in"), 0u) << rig.log();
}

// A server whose queue holds each upgrade 30 s (longer than the library's
// own limit): the agent waits for its turn instead of giving up and joining
// the back of the queue again.
void deep_queue_is_waited_for(Rig &rig) {
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(rig.peer.answer_late(30s));
    forget_handshakes(rig);
    ASSERT_TRUE(rig.peer.drop());
    ASSERT_TRUE(rig.peer.wait_handshake(10s));
    const auto queued = Clock::now();
    ASSERT_TRUE(rig.linked(45s)) << rig.log();
    std::cout << "[queue] linked " << seconds_since(queued) << " s after the upgrade was asked\n";
    EXPECT_FALSE(rig.peer.wait_handshake(0ms)) << "a second attempt while the first was queued";
    EXPECT_EQ(log_count(rig, "CLIENT_CONNECTION_ERROR"), 0u) << rig.log();
}

struct Fault {
    const char *name;
    void (*run)(Rig &);
    friend void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }
};

const Fault kFaults[] = {
    {"LinkLostWhileUpdating", link_lost_while_updating},
    {"LinkLostDuringADownload", link_lost_during_a_download},
    {"PingsAnsweredDuringALongDownload", pings_answered_during_a_long_download},
    {"FrameDuringADownloadWaitsItsTurn", frame_during_a_download_waits_its_turn},
    {"AttachedDeviceWhoseFirstReadFails", attached_device_whose_first_read_fails},
    {"HangingToolQuery", hanging_tool},
    {"ToolChildHoldingTheOutput", tool_child_holding_the_output},
    {"StopDuringAnInstall", stop_during_an_install},
    {"InstallAcrossARestart", install_across_a_restart},
    {"UnusableToolLoggedOncePerChange", unusable_tool_logged_once_per_change},
    {"StopWhileIdle", stop_while_idle},
    {"StopWhileConnecting", stop_while_connecting},
    {"StopWhileConnected", stop_while_connected},
    {"StopDuringAQuery", stop_during_a_query},
    {"StopDuringAStalledDownload", stop_during_a_stalled_download},
    {"StopDuringATricklingDownload", stop_during_a_trickling_download},
    {"FlatOver100Downloads", flat_over_100_downloads},
    {"FlatOver100Reconnects", flat_over_100_reconnects},
    {"FlatOverContextRebuilds", flat_over_context_rebuilds},
    {"SyncContextCreationRetried", sync_context_creation_retried},
    {"DebugLogLimitWhileNotReopened", debug_log_limit_while_not_reopened},
    {"RelativeWorkFolder", relative_work_folder},
    {"RefusingServerSeesAttemptsThinOut", refusing_server_sees_attempts_thin_out},
    {"AcceptingAndDroppingServerSeesAttemptsThinOut",
     accepting_and_dropping_server_sees_attempts_thin_out},
    {"TryAgainLaterCloseIsHonoured", try_again_later_close_is_honoured},
    {"BusyAnswerIsHonoured", busy_answer_is_honoured},
    {"BlackholedLinkIsNoticed", blackholed_link_is_noticed},
    {"DeepQueueIsWaitedFor", deep_queue_is_waited_for},
    {"FrozenWithADeadPath", frozen_with_a_dead_path},
    {"FrozenWithADeadPathShowsTheLinkDown", frozen_with_a_dead_path_shows_the_link_down},
    {"FrozenWhileTheLinkClosed", frozen_while_the_link_closed},
};

class FaultTable : public testing::TestWithParam<Fault> {};

TEST_P(FaultTable, AgentRecoversByItself) {
    Rig rig;
    GetParam().run(rig);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault> &p) { return p.param.name; });

// Sets this network namespace's loopback up or down.
bool set_loopback(bool up) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool done = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (done) {
        ifr.ifr_flags =
            static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
        done = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return done;
}

// Each test runs in a network namespace of its own, its loopback up: the
// agent, the peers and the changes made to the network share it.
class NetworkChange : public testing::Test {
  protected:
    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "no network namespace of the test's own (unshare): "
                         << std::strerror(errno);
        }
        ASSERT_TRUE(set_loopback(true)) << std::strerror(errno);
    }
};

// The network goes down and up for 0.2 s (the loopback of a network
// namespace of the test's own, which the agent and the peers share): the
// agent links again by itself, within the longest pause of its back-off: the
// library refuses attempts while its routes are stale, and a refusal makes
// the context afresh.
TEST_F(NetworkChange, LinkedAgainAfterTheInterfaceWentDownAndUp) {
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.linked());
    ASSERT_TRUE(set_loopback(false)) << std::strerror(errno);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(set_loopback(true)) << std::strerror(errno);
    const auto flapped = Clock::now();
    ASSERT_TRUE(rig.linked(65s)) << rig.log();
    std::cout << "[flap] linked again " << seconds_since(flapped) << " s after the flap; "
              << log_count(rig, "connect attempt refused") << " attempts refused, "
              << log_count(rig, "the network context is made afresh") << " contexts made afresh\n";
    rig.stop_within(SIGINT, kStopBound, "connected after a network flap");
}

// Gives this network namespace's loopback one more IPv4 address (an alias),
// as a network that changes under the agent does.
bool add_loopback_address(const char *address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo:wake", IFNAMSIZ - 1);
    auto *in = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    in->sin_family = AF_INET;
    const bool done =
        ::inet_pton(AF_INET, address, &in->sin_addr) == 1 && ::ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    ::close(fd);
    return done;
}

// An address comes while the path of the link has died: the library's
// route tracking tells of it, and the link is proved and made again at
// once rather than when the idle check notices (45 s).
TEST_F(NetworkChange, LinkIsProvedWhenAnAddressComes) {
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.linked());
    forget_handshakes(rig);
    ASSERT_TRUE(rig.peer.forget());
    ASSERT_TRUE(add_loopback_address("10.255.0.1")) << std::strerror(errno);
    const auto changed = Clock::now();
    ASSERT_TRUE(rig.linked(20s)) << rig.log();
    std::cout << "[network change] linked again " << ms_since(changed)
              << " ms after the address came\n";
    EXPECT_NE(log_count(rig, "is down: no answer to a ping within 3 s after a wake or a network "
                             "change"),
              0u)
        << rig.log();
    rig.stop_within(SIGINT, kStopBound, "connected after a network change");
}

} // namespace
