// The status files and the history as a reader and a failing disk see them:
// a reader polling the desktop files through link cycles meets only whole
// documents; a folder that fills up keeps the files it had, and the agent
// catches up once space is back; the history never keeps a partial line.
// The full folders are small tmpfs mounts in a mount namespace of the test's
// own, so filling them touches nothing else.
#include "agent_frames.h"
#include "agent_harness.h"
#include "link_checks.h"
#include "state/history_entry.h"
#include "state/json_text.h"
#include "state/status_document.h"
#include "tests/support/download_peer.h"
#include "tests/support/pki.h"
#include "tests/support/small_disk.h"
#include "tests/support/sync_peer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ventorelle::e2e;
using ventorelle::FirmwareOutcome;
using ventorelle::test::DownloadPeer;
using ventorelle::test::MountNamespace;
using ventorelle::test::Pki;
using ventorelle::test::SmallDisk;
using ventorelle::test::SyncPeer;

namespace {

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every user-data document the agent may show here: no device read yet, or
// the simulated one, each flag either way.
std::set<std::string> whole_user_data() {
    std::set<std::string> docs;
    for (const std::string &serial : {std::string("0"), std::to_string(kSerial)}) {
        for (const char *usb : {"false", "true"}) {
            for (const char *wss : {"false", "true"}) {
                docs.insert("{\n    \"Serial_Number\": " + serial + ",\n    \"usb_connected\": " +
                            usb + ",\n    \"wss_connected\": " + wss + "\n}\n");
            }
        }
    }
    return docs;
}

std::string version_doc(const char *mcu, const char *dsp) {
    return std::string("{\n    \"Ventorelle_Version\": \"1.2.2.2\",\n    \"zr5_MCU_FW_Version\": "
                       "\"") +
           mcu + "\",\n    \"zr5_DSP_FW_Version\": \"" + dsp + "\"\n}\n";
}

class WholeFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        profile_ = agent.root() / "device.profile";
        std::ofstream(profile_) << "serial = " << kSerial << "\n";
        agent.set_env("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH);
        agent.set_env("ZR5_SIM_PROFILE", profile_.string());
        agent.set_env("SSL_CERT_FILE", Pki::shared().trust_bundle().string());
        agent.write_settings(loopback_settings(peer.port(), download.port()));
        download.set_file("mcu", 260, Bytes(500, 0x5A));
    }

    // The link as the status file shows it, when the file is whole.
    std::optional<bool> status_says_linked() const {
        const auto doc = ventorelle::parse_status(agent.read("Ventorelle_Status.json"));
        return doc ? std::optional<bool>(doc->record.link.up) : std::nullopt;
    }

    pid_t start() {
        const auto r = agent.launch({"-dmid"});
        EXPECT_EQ(r.status, 0) << r.stderr;
        return agent.lock_pid().value_or(0);
    }

    fs::path state() const { return agent.root() / "state"; }
    std::string log() const { return agent.read("Ventorelle_Debug.log"); }

    // The agent's own entries, as --history --json gives them, and what it
    // said on standard error.
    std::vector<FirmwareOutcome> history(std::string *err = nullptr) {
        const auto r = agent.launch({"--history", "--json"});
        EXPECT_EQ(r.status, 0) << r.stderr;
        if (err != nullptr) {
            *err = r.stderr;
        }
        std::vector<FirmwareOutcome> entries;
        const auto v = ventorelle::read_json(r.stdout);
        for (const auto &item : v && v->is_array() ? *v : ventorelle::Json::array()) {
            if (const auto o = ventorelle::outcome_from_json(item)) {
                entries.push_back(*o);
            }
        }
        return entries;
    }

    bool downloads() {
        EXPECT_TRUE(peer.send_frame(server_frame(3, 1)));
        return peer.wait_frame(20s) == agent_frame(3, 2, text("DOWNLOAD_OK"));
    }

  public:
    // The rows of the full-disk table, below.
    void full_work_folder();
    void full_state_folder();

    AgentHarness agent;
    SyncPeer peer;
    DownloadPeer download;
    fs::path profile_;
};

// Reads the three status files over and over on a thread of its own and
// counts every read that is not a whole document.
class Poller {
  public:
    explicit Poller(fs::path work) : work_(std::move(work)), thread_([this] { run(); }) {}
    ~Poller() { stop(); }
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;

    void stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    long reads = 0;
    long bad = 0;
    std::set<std::string> seen{}; // the user-data documents met
    std::string first_bad{};

  private:
    void run() {
        const std::set<std::string> user_data = whole_user_data();
        const std::set<std::string> versions = {version_doc("0.0.0.0", "0.0.0.0"),
                                                version_doc("2.1.0.7", "3.0.4.1")};
        while (!done_) {
            const std::string u = slurp(work_ / "Ventorelle_UserData.json");
            const std::string v = slurp(work_ / "Ventorelle_Version.json");
            const std::string s = slurp(work_ / "Ventorelle_Status.json");
            reads += 3;
            seen.insert(u);
            for (const bool whole : {user_data.count(u) == 1, versions.count(v) == 1,
                                     ventorelle::parse_status(s).has_value()}) {
                if (!whole) {
                    ++bad;
                    if (first_bad.empty()) {
                        first_bad = u + "|" + v + "|" + s;
                    }
                }
            }
        }
    }

    fs::path work_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

constexpr int kLinkCycles = 30;

// Each cycle rewrites the user-data file twice (down, up) and the status
// file as often; a reader never meets one half-written. The server asks each
// time to come back at once (1013 with 0 s): links that stand a moment
// would otherwise count as failures and space the cycles by the back-off.
TEST_F(WholeFiles, APollingReaderSeesOnlyWholeDocumentsThroughLinkCycles) {
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_frame(20s));
    ASSERT_TRUE(AgentHarness::eventually(
        [&] { return agent.read("Ventorelle_UserData.json") == user_data(true, true); }));
    Poller poller(agent.work());
    for (int i = 0; i < kLinkCycles; ++i) {
        ASSERT_TRUE(peer.try_later("0")) << "cycle " << i + 1;
        ASSERT_TRUE(comes_back_with_hello(peer)) << "cycle " << i + 1;
    }
    poller.stop();
    std::cout << "[torn] " << kLinkCycles << " link cycles: " << poller.reads << " reads, "
              << poller.bad << " not whole\n";
    EXPECT_EQ(poller.bad, 0) << poller.first_bad;
    // The reader did see the link go down and come back.
    EXPECT_EQ(poller.seen.count(user_data(true, false)) + poller.seen.count(user_data(true, true)),
              2u);
    EXPECT_EQ(count(log(), "Error opening file") + count(log(), "Error writing file"), 0u) << log();
}

// The work folder fills up while the link is up; the link then goes down
// and stays down. Until space is back every file stays exactly as it was
// and no temporary file is left; then the files show the link down.
void WholeFiles::full_work_folder() {
    SmallDisk disk(agent.work(), 1 << 20, 0750, MountNamespace::already_private);
    if (!disk.refusal().empty()) {
        GTEST_SKIP() << "no tmpfs of the test's own: " << disk.refusal();
    }
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_frame(20s));
    ASSERT_TRUE(AgentHarness::eventually([&] {
        return agent.read("Ventorelle_UserData.json") == user_data(true, true) &&
               status_says_linked() == true;
    }));
    const std::string user_before = agent.read("Ventorelle_UserData.json");
    const std::string status_before = agent.read("Ventorelle_Status.json");
    ASSERT_GT(disk.fill(), 0u);

    ASSERT_TRUE(peer.refuse(true));
    ASSERT_TRUE(peer.drop());
    ASSERT_TRUE(peer.wait_refused(20s));
    {
        // A few ticks, each of which tries again.
        Poller poller(agent.work());
        std::this_thread::sleep_for(3s);
        poller.stop();
        std::cout << "[full] " << poller.reads << " reads on a full folder, " << poller.bad
                  << " not whole\n";
        EXPECT_EQ(poller.bad, 0) << poller.first_bad;
    }
    EXPECT_EQ(agent.read("Ventorelle_UserData.json"), user_before);
    EXPECT_EQ(agent.read("Ventorelle_Status.json"), status_before);
    EXPECT_FALSE(fs::exists(agent.work() / ".Ventorelle_UserData.json.tmp"));
    EXPECT_FALSE(fs::exists(agent.work() / ".Ventorelle_Status.json.tmp"));

    disk.free_space();
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(AgentHarness::eventually(
        [&] {
            return agent.read("Ventorelle_UserData.json") == user_data(true, false) &&
                   status_says_linked() == false;
        },
        10s))
        << agent.read("Ventorelle_UserData.json") << agent.read("Ventorelle_Status.json");
    std::cout << "[full] caught up "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - freed)
                     .count()
              << " ms after space came back\n";
    // The debug log shares the full folder, so what it lost is not counted;
    // but a failure it could hold is there at most once per file.
    EXPECT_LE(
        count(log(), "Error writing file " + agent.work().string() + "/Ventorelle_UserData.json"),
        1u)
        << log();
}

// A line that is only the first half of an entry (the power went in the
// middle of an append) is moved aside at start, never read as an entry, and
// the next entry starts a line of its own.
TEST_F(WholeFiles, APartialHistoryLineFoundAtStartIsSetAside) {
    fs::create_directories(state());
    fs::permissions(state(), fs::perms(0750));
    const FirmwareOutcome old{.kind = FirmwareOutcome::Kind::download,
                              .when = std::chrono::system_clock::from_time_t(1700000000),
                              .ok = true,
                              .result = "completed"};
    const std::string whole = ventorelle::render_outcome(old) + "\n";
    const std::string partial = ventorelle::render_outcome(old).substr(0, 60);
    std::ofstream(state() / "history.jsonl") << whole << partial;

    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_frame(20s));
    EXPECT_EQ(slurp(state() / "history.jsonl"), whole);
    EXPECT_EQ(slurp(state() / "history.jsonl.partial"), partial + "\n");
    ASSERT_TRUE(AgentHarness::eventually([&] {
        return count(log(), "a partial last line (60 bytes") == 1;
    })) << log();
    ASSERT_TRUE(downloads());
    std::string err;
    const auto entries = history(&err);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], old);
    EXPECT_EQ(entries[1].result, "completed");
    EXPECT_EQ(err, "") << "a line was passed over";
    EXPECT_EQ(count(log(), "a partial last line"), 1u) << log();
}

// The state folder is full but for the last bytes of the history's last
// page: an entry fits only in part. The file keeps no part of it; once space
// is back the whole entry follows at a tick, with no other change. (An
// install request refused for want of a download makes the entry: a download
// would put the link in updating mode, whose ticks are ten minutes apart.)
void WholeFiles::full_state_folder() {
    SmallDisk disk(state(), 256 << 10, 0750, MountNamespace::already_private);
    if (!disk.refusal().empty()) {
        GTEST_SKIP() << "no tmpfs of the test's own: " << disk.refusal();
    }
    // One entry, its result padded so that 100 bytes of its page are left.
    FirmwareOutcome old{.kind = FirmwareOutcome::Kind::download,
                        .when = std::chrono::system_clock::from_time_t(1700000000),
                        .result = ""};
    const std::size_t bare = ventorelle::render_outcome(old).size() + 1;
    old.result.assign(4096 - 100 - bare, 'r');
    const std::string before = ventorelle::render_outcome(old) + "\n";
    ASSERT_EQ(before.size(), 3996u);
    std::ofstream(state() / "history.jsonl") << before;
    ASSERT_GT(disk.fill(), 0u);

    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_frame(20s));
    ASSERT_TRUE(peer.send_frame(server_frame(4, 6)));
    ASSERT_TRUE(peer.wait_frame(20s));
    ASSERT_TRUE(AgentHarness::eventually([&] {
        return count(log(), "Firmware history cannot be written") == 1;
    })) << log();
    std::this_thread::sleep_for(2s); // two ticks that try again
    EXPECT_EQ(slurp(state() / "history.jsonl"), before);
    EXPECT_EQ(count(log(), "Firmware history cannot be written"), 1u) << log();

    disk.free_space();
    ASSERT_TRUE(AgentHarness::eventually([&] { return history().size() == 2; }))
        << slurp(state() / "history.jsonl").size() << "\n"
        << log();
    std::string err;
    const auto entries = history(&err);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], old);
    EXPECT_EQ(entries[1].result, "refused: no firmware was downloaded for this update");
    EXPECT_EQ(err, "");
}

struct DiskFault {
    const char *name;
    void (WholeFiles::*run)();
    friend void PrintTo(const DiskFault &f, std::ostream *os) { *os << f.name; }
};

const DiskFault kDiskFaults[] = {
    {"WorkFolderFull", &WholeFiles::full_work_folder},
    {"StateFolderFull", &WholeFiles::full_state_folder},
};

class DiskFaultTable : public WholeFiles, public ::testing::WithParamInterface<DiskFault> {};

// Each row fills a folder, asserts that no file was torn or lost meanwhile
// and that the agent catches up by itself once space is back.
TEST_P(DiskFaultTable, NothingTornAndCaughtUpOnceSpaceIsBack) {
    (this->*GetParam().run)();
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFaultTable, ::testing::ValuesIn(kDiskFaults),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
