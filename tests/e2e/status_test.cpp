// What an operator asks of the shipped binary: --status in each state the
// agent can be in, and --history across downloads, installs and restarts.
// Asking never disturbs the agent: each row checks that the agent, its lock
// file and its files are as they were, and that the two status files of the
// desktop application keep their format.
#include "agent_frames.h"
#include "agent_harness.h"
#include "fileio/sha256.h"
#include "state/history_entry.h"
#include "state/json_text.h"
#include "state/record_text.h"
#include "state/status_document.h"
#include "tests/support/download_peer.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ventorelle::e2e;
using ventorelle::AgentStatusSnapshot;
using ventorelle::FirmwareOutcome;
using ventorelle::test::DownloadPeer;
using ventorelle::test::Pki;
using ventorelle::test::SyncPeer;

namespace {

constexpr const char *kVersionFile = "{\n    \"Ventorelle_Version\": \"1.2.2.2\",\n"
                                     "    \"zr5_MCU_FW_Version\": \"2.1.0.7\",\n"
                                     "    \"zr5_DSP_FW_Version\": \"3.0.4.1\"\n}\n";
constexpr const char *kNoDeviceVersionFile = "{\n    \"Ventorelle_Version\": \"1.2.2.2\",\n"
                                             "    \"zr5_MCU_FW_Version\": \"0.0.0.0\",\n"
                                             "    \"zr5_DSP_FW_Version\": \"0.0.0.0\"\n}\n";
// The one user data text written out in full, for serial 0 with both flags false; the other
// running rows take theirs from user_data().
constexpr const char *kNoDeviceUserData = "{\n    \"Serial_Number\": 0,\n"
                                          "    \"usb_connected\": false,\n"
                                          "    \"wss_connected\": false\n}\n";

// The mt19937 sequence is fixed by the C++ standard, so the same size and seed give the same bytes
// each time. The table rows depend on this: they rebuild the served firmware to compute its hash
// instead of reaching into the fixture.
Bytes firmware_of(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    std::mt19937 gen(seed);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<std::uint8_t>(gen()); });
    return bytes;
}

std::string sha256_hex(const Bytes &bytes) {
    const auto digest = ventorelle::sha256(bytes);
    return digest ? ventorelle::hex_text(*digest) : std::string();
}

// Four bytes, highest first: 1000 is 0x000003E8 and becomes 00 00 03 E8. Bits above the 32nd are
// dropped.
Bytes size_word(std::size_t size) {
    return {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
            static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

// Names and contents of the files in a folder, to show that asking left
// them as they were.
std::map<std::string, std::string> folder_state(const fs::path &dir) {
    std::map<std::string, std::string> files;
    // With the error code, a folder that does not exist yields an empty map instead of an
    // exception. Some rows run before the state folder exists, and two empty maps compare equal.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // The debug log and the tool's lock are the agent's own business.
        if (name == "Ventorelle_Debug.log" || name == ".Ventorelle-tool-lock") {
            // The name stays in the map, so such a file appearing or vanishing still counts as a
            // change; only its contents are left out.
            files[name] = "";
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        files[name] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    return files;
}

// Only text ended by a newline becomes a line: "a\nb\n" gives a and b, while "a\nb" gives a alone.
// An answer cut off in its last line therefore comes out one line short.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class StatusRig : public ::testing::Test {
  protected:
    void SetUp() override {
        // The paths come first because write_profile() opens profile_, and the environment is
        // complete before a test launches anything.
        profile_ = agent.root() / "device.profile";
        state_ = agent.root() / "state";
        write_profile("");
        agent.set_env("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH);
        agent.set_env("ZR5_SIM_PROFILE", profile_.string());
        agent.set_env("SSL_CERT_FILE", Pki::shared().trust_bundle().string());
    }

    // Opening the stream truncates the file, so each call replaces the whole profile: the serial
    // line is written again and an earlier extra line is gone. A test may call this while the
    // agent runs to change how the simulated tool answers next.
    void write_profile(const std::string &extra) const {
        std::ofstream(profile_) << "serial = " << kSerial << "\n" << extra;
    }

    void use_ports(std::uint16_t sync_port, std::uint16_t download_port) {
        agent.write_settings(loopback_settings(sync_port, download_port));
    }

    // The pid is read from the lock file once the launch has returned. It is 0 when the lock file
    // names none, and a failed launch is recorded without ending the test, so callers check for a
    // pid above 0 before they use it.
    pid_t start(const std::vector<std::string> &args = {}) {
        auto r = agent.launch(args);
        EXPECT_EQ(r.status, 0) << r.stderr;
        return agent.lock_pid().value_or(0);
    }

    // Ends the agent with SIGUSR1 and requires a normal exit within 20 seconds, not death by a
    // signal. The pid must be above 0, because kill() with 0 would signal the test's own process
    // group. A failed ASSERT here leaves only this helper, not the calling test.
    void stop(pid_t pid) {
        ASSERT_EQ(::kill(pid, SIGUSR1), 0);
        const auto end = agent.wait_daemon_end(pid, 20s);
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->exited);
    }

    // Sends one frame and takes the next one that arrives as its answer, so the hello must have
    // been read beforehand or it would be mistaken for the answer. With no frame in time the
    // result is empty and compares unequal to the expected frame.
    std::optional<Bytes> ask(SyncPeer &peer, const Bytes &frame) {
        EXPECT_TRUE(peer.send_frame(frame));
        return peer.wait_frame(20s);
    }

    // The status as the agent published it, once `holds` is true of it.
    bool published(const std::function<bool(const AgentStatusSnapshot &)> &holds) {
        // The agent writes the file from its own process at its own pace, so this polls. A
        // document that does not parse counts as not yet, the same as one for which the condition
        // is false.
        return AgentHarness::eventually([&] {
            const auto doc = ventorelle::parse_status(agent.read("Ventorelle_Status.json"));
            return doc && holds(doc->record);
        });
    }

    std::vector<FirmwareOutcome> history_json() {
        const auto r = agent.launch({"--history", "--json"});
        EXPECT_EQ(r.status, 0) << r.stderr;
        std::vector<FirmwareOutcome> entries;
        const auto v = ventorelle::read_json(r.stdout);
        EXPECT_TRUE(v && v->is_array()) << r.stdout;
        if (v && v->is_array()) {
            for (const auto &item : *v) {
                const auto o = ventorelle::outcome_from_json(item);
                EXPECT_TRUE(o) << r.stdout;
                if (o) {
                    entries.push_back(*o);
                }
            }
        }
        return entries;
    }

    // As a member of the base fixture it outlives the peers, both those in StatusTest and those
    // local to a test body.
    AgentHarness agent;
    fs::path profile_;
    // Where the agent keeps history.jsonl. SetUp() only names the folder; a test that needs it
    // beforehand creates it.
    fs::path state_;
};

// The first two scenes have no agent process, the next two run one whose sync port has no
// listener, and the last three run one against live peers, each going a step further or failing at
// the install.
enum class Scene {
    no_agent,
    stale_lock,
    no_device,
    link_refused,
    linked,
    downloaded,
    failed_install
};

// One row of the table. The rows are aggregates filled by position, so a new field in the middle
// shifts the values after it. A row without a running agent leaves check empty, and the test then
// compares at most the pid.
struct StatusCase {
    const char *name;
    Scene scene;
    int exit_status;
    std::string agent_word;         // "agent" in the JSON answer
    std::vector<std::string> lines; // in the text answer; {pid} stands for the agent's
    std::string user_data;          // the desktop application's files while running
    std::string version;
    std::function<void(const AgentStatusSnapshot &)> check{}; // the JSON record
    // Makes googletest print the row's name in its messages instead of a dump of the struct.
    friend void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }
};

class StatusTest : public StatusRig, public ::testing::WithParamInterface<StatusCase> {
  protected:
    // Brings the agent into the row's state; the agent's pid, or 0 when
    // none runs.
    pid_t enter(Scene scene) {
        switch (scene) {
        case Scene::no_agent:
            return 0;
        case Scene::stale_lock: {
            // The id of a process that has ended, in a lock file left behind.
            const pid_t gone = ::fork();
            // The child is a copy of the test process. Leaving by _exit keeps it from running exit
            // handlers or flushing output buffers that belong to the parent.
            if (gone == 0) {
                ::_exit(0);
            }
            ::waitpid(gone, nullptr, 0);
            // The child has been reaped by now, so it is not even a zombie that would still hold
            // the pid. No agent has run in this scene, so the folder is made before the lock file
            // is opened in it.
            agent.make_work_dir();
            std::ofstream(agent.lock_file()) << gone;
            stale_pid_ = gone;
            // Returning 0 makes the test skip its checks on a live agent; the pid the answer
            // should name travels in stale_pid_.
            return 0;
        }
        case Scene::no_device: {
            // Written before the start, so the agent's first look at the device already fails.
            write_profile("fail.serial = timeout\n");
            // Nothing listens on the sync port, so the link stays down. The download port is only
            // a filler, since this scene requests no download.
            use_ports(unused_loopback_port(), 1);
            const pid_t pid = start();
            // Any status that parses will do here; the row's check looks at what it says.
            EXPECT_TRUE(published([](const auto &) { return true; }));
            return pid;
        }
        case Scene::link_refused: {
            use_ports(unused_loopback_port(), 1);
            const pid_t pid = start();
            // The reason is part of the condition because the link is also down before the first
            // attempt. Waiting for a reason shows that an attempt has been made and has failed.
            EXPECT_TRUE(published([](const AgentStatusSnapshot &r) {
                return r.device.identified && !r.link.up && !r.link.reason.empty();
            }));
            return pid;
        }
        // These three share the start-up below and part ways after the link is up.
        case Scene::linked:
        case Scene::downloaded:
        case Scene::failed_install:
            break;
        }
        use_ports(peer_.port(), download_.port());
        const pid_t pid = start();
        EXPECT_TRUE(peer_.wait_frame(20s)); // the hello
        // The hello reaching the peer does not mean the status file already says so, hence the
        // separate wait.
        EXPECT_TRUE(published([](const AgentStatusSnapshot &r) { return r.link.up; }));
        if (scene == Scene::linked) {
            return pid;
        }
        // The file is on offer before the server announces it. The announced size is the file's
        // real size, 1000, which the row later finds in announced_size.
        download_.set_file("mcu", 260, firmware_);
        EXPECT_EQ(ask(peer_, server_frame(3, 1, size_word(firmware_.size()))),
                  agent_frame(3, 2, text("DOWNLOAD_OK")));
        // The profile changes only after the download has succeeded, so the install alone fails
        // and has a downloaded file to report on.
        if (scene == Scene::failed_install) {
            write_profile("fail.update = io\n");
            // The server gets the agent's failure word; the operator the
            // tool's own.
            EXPECT_EQ(ask(peer_, server_frame(3, 6)), agent_frame(3, 2, text("00000DEADBEE00000")));
        }
        // The answer frame can arrive before the status file is rewritten, so wait for the record
        // of the last step taken.
        EXPECT_TRUE(published([&](const AgentStatusSnapshot &r) {
            return scene == Scene::downloaded ? r.last_download.has_value()
                                              : r.last_install.has_value();
        }));
        return pid;
    }

    // Built for every row, though only the last three scenes point the agent at these ports.
    SyncPeer peer_;
    DownloadPeer download_;
    // Size and seed must stay equal to those in the table rows, which compute the expected hash
    // from firmware_of(1000, 7).
    Bytes firmware_ = firmware_of(1000, 7);
    pid_t stale_pid_ = 0;
};

// Each pass replaces the five characters of one placeholder with digits, which cannot form a new
// one, so the loop ends. With pid 4321, "(pid {pid} is gone)" becomes "(pid 4321 is gone)".
std::string with_pid(std::string text, pid_t pid) {
    for (auto at = text.find("{pid}"); at != std::string::npos; at = text.find("{pid}")) {
        text.replace(at, 5, std::to_string(pid));
    }
    return text;
}

TEST_P(StatusTest, AnswersWithoutTouchingTheAgent) {
    const StatusCase &c = GetParam();
    const pid_t pid = enter(c.scene);
    if (c.scene != Scene::no_agent && c.scene != Scene::stale_lock) {
        ASSERT_GT(pid, 0);
    }
    const pid_t named = c.scene == Scene::stale_lock ? stale_pid_ : pid;
    if (pid > 0) {
        // The start has written what it writes.
        ASSERT_TRUE(AgentHarness::eventually([&] {
            return agent.read("Ventorelle_UserData.json") == c.user_data;
        })) << agent.read("Ventorelle_UserData.json");
    }
    const auto work_before = folder_state(agent.work());
    const auto state_before = folder_state(state_);

    const LaunchResult text = agent.launch({"--status"});
    const LaunchResult json = agent.launch({"--status", "--json"});

    EXPECT_EQ(text.status, c.exit_status) << text.stdout << text.stderr;
    EXPECT_EQ(json.status, c.exit_status) << json.stdout << json.stderr;
    for (const std::string &line : c.lines) {
        EXPECT_NE(text.stdout.find(with_pid(line, named)), std::string::npos)
            << "missing: " << with_pid(line, named) << "\nin:\n"
            << text.stdout;
    }
    const auto v = ventorelle::read_json(json.stdout);
    ASSERT_TRUE(v) << json.stdout;
    EXPECT_EQ(ventorelle::member_text(*v, "agent"), c.agent_word) << json.stdout;
    if (c.check) {
        const auto doc = ventorelle::parse_status(json.stdout);
        ASSERT_TRUE(doc) << json.stdout;
        EXPECT_EQ(doc->pid, pid);
        c.check(doc->record);
        // "agent" first, then the status file's members laid out as it
        // lays them out.
        EXPECT_EQ(json.stdout,
                  "{\n    \"agent\": \"running\",\n" + ventorelle::render_status(*doc).substr(2));
    } else {
        EXPECT_EQ(json.stdout, "{\n    \"agent\": \"" + c.agent_word + "\",\n    \"pid\": " +
                                   (named > 0 ? std::to_string(named) : std::string("null")) +
                                   "\n}\n");
    }

    // Nothing was started, signalled, made or changed.
    EXPECT_EQ(folder_state(agent.work()), work_before);
    EXPECT_EQ(folder_state(state_), state_before);
    if (pid > 0) {
        EXPECT_TRUE(AgentHarness::running(pid));
        EXPECT_EQ(agent.lock_pid().value_or(0), pid);
        EXPECT_EQ(agent.read("Ventorelle_UserData.json"), c.user_data);
        EXPECT_EQ(agent.read("Ventorelle_Version.json"), c.version);
    }
}

// The exit status tells the states apart for scripts: 0 with a running agent, 1 for a stale lock
// and 3 for no agent. Row names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusTest,
    ::testing::Values(
        StatusCase{"no_agent",
                   Scene::no_agent,
                   3,
                   "not_running",
                   {"agent:         not running\n"},
                   "",
                   ""},
        StatusCase{"stale_lock",
                   Scene::stale_lock,
                   1,
                   "stale_lock",
                   {"agent:         not running, stale lock file ", "(pid {pid} is gone)"},
                   "",
                   ""},
        StatusCase{"no_device",
                   Scene::no_device,
                   0,
                   "running",
                   {"agent:         running (pid {pid}, since ", "device:        not attached\n",
                    "link:          down\n", "server:        127.0.0.1:",
                    "last download: none in this run\n", "last install:  none in this run\n"},
                   kNoDeviceUserData,
                   kNoDeviceVersionFile,
                   [](const AgentStatusSnapshot &r) {
                       EXPECT_FALSE(r.device.attached);
                       EXPECT_FALSE(r.device.identified);
                       EXPECT_FALSE(r.link.up);
                       // A link that is down without a device carries no time, unlike the refused
                       // link in the next row, which has one.
                       EXPECT_FALSE(r.link.since);
                       EXPECT_EQ(r.server_host, "127.0.0.1");
                   }},
        StatusCase{"device_without_link",
                   Scene::link_refused,
                   0,
                   "running",
                   {"device:        serial 12525678, model 52, MCU 2.1.0.7, DSP 3.0.4.1\n",
                    "link:          down since "},
                   user_data(true, false),
                   kVersionFile,
                   [](const AgentStatusSnapshot &r) {
                       EXPECT_TRUE(r.device.attached);
                       EXPECT_TRUE(r.device.identified);
                       EXPECT_EQ(r.device.serial, kSerial);
                       EXPECT_EQ(r.device.model, 52);
                       // One byte for each part of the version: 02, 01, 00 and 07 stand for
                       // 2.1.0.7.
                       EXPECT_EQ(r.device.mcu_version, 0x02010007u);
                       EXPECT_FALSE(r.link.up);
                       EXPECT_TRUE(r.link.since);
                       EXPECT_FALSE(r.link.reason.empty());
                   }},
        StatusCase{"linked",
                   Scene::linked,
                   0,
                   "running",
                   {"link:          up since ", "last download: none in this run\n"},
                   user_data(true, true),
                   kVersionFile,
                   [](const AgentStatusSnapshot &r) {
                       EXPECT_TRUE(r.link.up);
                       EXPECT_TRUE(r.link.since);
                       EXPECT_EQ(r.link.reason, "");
                   }},
        StatusCase{"after_a_download",
                   Scene::downloaded,
                   0,
                   "running",
                   {"last download: ", "  MCU firmware download completed: 1000 bytes, SHA-256 ",
                    "last install:  none in this run\n"},
                   user_data(true, true),
                   kVersionFile,
                   [](const AgentStatusSnapshot &r) {
                       // A failed ASSERT returns from this lambda, which keeps the lines below
                       // from dereferencing an empty optional.
                       ASSERT_TRUE(r.last_download);
                       EXPECT_TRUE(r.last_download->ok);
                       EXPECT_EQ(r.last_download->processor, ventorelle::Processor::mcu);
                       EXPECT_EQ(r.last_download->size, 1000u);
                       EXPECT_EQ(r.last_download->announced_size.value_or(0), 1000u);
                       EXPECT_EQ(r.last_download->sha256, sha256_hex(firmware_of(1000, 7)));
                       EXPECT_FALSE(r.last_install);
                   }},
        StatusCase{"after_a_failed_install",
                   Scene::failed_install,
                   0,
                   "running",
                   {"last install:  ",
                    "  MCU firmware install failed: device tool answered \"Input/Output "
                    "Error.\"\n"},
                   user_data(true, true),
                   kVersionFile,
                   [](const AgentStatusSnapshot &r) {
                       ASSERT_TRUE(r.last_install);
                       EXPECT_FALSE(r.last_install->ok);
                       EXPECT_EQ(r.last_install->result, "failed");
                       EXPECT_EQ(r.last_install->tool_answer, "Input/Output Error.");
                       // Size and hash describe the file from the earlier download, so a failed
                       // install still says which firmware was tried.
                       EXPECT_EQ(r.last_install->size, 1000u);
                       EXPECT_EQ(r.last_install->sha256, sha256_hex(firmware_of(1000, 7)));
                   }}),
    [](const auto &row) { return std::string(row.param.name); });

// Four requests with four different outcomes must appear in the order they were made, then survive
// a restart and gain a fifth.
TEST_F(StatusRig, HistoryKeepsEveryOutcomeAcrossARestart) {
    SyncPeer peer;
    DownloadPeer download;
    const Bytes mcu = firmware_of(2000, 1);
    download.set_file("mcu", 260, mcu);
    use_ports(peer.port(), download.port());
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(peer.wait_frame(20s));

    // A download and its install; an install with nothing downloaded; a
    // download the server refuses.
    EXPECT_EQ(ask(peer, server_frame(3, 1, size_word(mcu.size()))),
              agent_frame(3, 2, text("DOWNLOAD_OK")));
    EXPECT_EQ(ask(peer, server_frame(3, 6)), agent_frame(3, 2, text("SUCCESS")));
    // The first number of the frame picks the processor: 3 is the MCU and 4 the DSP, as entries[2]
    // confirms. The MCU's download does not count for the DSP, so this install is refused.
    EXPECT_EQ(
        ask(peer, server_frame(4, 6)),
        agent_frame(4, 2, text("UPDATE_REFUSED: no firmware was downloaded for this update")));
    // The peer answers 404 from here until serve_files() is called after the restart.
    ASSERT_TRUE(download.serve_status(404));
    EXPECT_EQ(ask(peer, server_frame(3, 1, size_word(mcu.size()))),
              agent_frame(3, 2, text("ERROR_DOWNLOADING")));

    // Nothing is polled here, so the test relies on an outcome being in the history by the time
    // its answer has reached the server.
    auto entries = history_json();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].kind, FirmwareOutcome::Kind::download);
    EXPECT_TRUE(entries[0].ok);
    EXPECT_EQ(entries[0].sha256, sha256_hex(mcu));
    EXPECT_EQ(entries[1].kind, FirmwareOutcome::Kind::install);
    EXPECT_TRUE(entries[1].ok);
    EXPECT_EQ(entries[1].tool_answer, "OPERATIONCOMPLETE");
    EXPECT_EQ(entries[1].sha256, sha256_hex(mcu));
    EXPECT_EQ(entries[2].processor, ventorelle::Processor::dsp);
    EXPECT_EQ(entries[2].result, "refused: no firmware was downloaded for this update");
    EXPECT_FALSE(entries[3].ok);
    EXPECT_EQ(entries[3].result, "status 404");
    // The announced size came with the request, so it is kept although no file arrived.
    EXPECT_EQ(entries[3].announced_size.value_or(0), mcu.size());

    const auto text_answer = agent.launch({"--history"});
    EXPECT_EQ(text_answer.status, 0);
    const auto lines = lines_of(text_answer.stdout);
    ASSERT_EQ(lines.size(), 4u) << text_answer.stdout;
    EXPECT_NE(lines[0].find("MCU firmware download completed: 2000 bytes"), std::string::npos);
    EXPECT_NE(lines[3].find("MCU firmware download failed: status 404"), std::string::npos);

    // Kept across a restart, and added to after it.
    stop(pid);
    pid = start();
    ASSERT_GT(pid, 0);
    // The peer outlives the agent, so wait for the new connection and then take its hello, which
    // would otherwise be read as the answer to the next request.
    ASSERT_TRUE(peer.wait_connected(20s));
    ASSERT_TRUE(peer.wait_frame(20s));
    ASSERT_TRUE(download.serve_files());
    EXPECT_EQ(ask(peer, server_frame(3, 1, size_word(mcu.size()))),
              agent_frame(3, 2, text("DOWNLOAD_OK")));
    const auto after = history_json();
    ASSERT_EQ(after.size(), 5u);
    // Whole records are compared, so no field of the first four may change across the restart.
    EXPECT_EQ(std::vector(after.begin(), after.begin() + 4), entries);
    EXPECT_TRUE(after[4].ok);
}

// The limit is crossed by exactly one: 1000 old entries and one new download make 1001, so "old 0"
// drops out. That leaves "old 1" in front, "old 999" at index 998 and the new entry at 999.
TEST_F(StatusRig, HistoryKeepsTheNewestThousand) {
    // A full history from earlier runs.
    fs::create_directories(state_);
    fs::permissions(state_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    {
        // The inner block closes the stream, so all 1000 lines are on disk before the agent
        // starts.
        std::ofstream out(state_ / "history.jsonl");
        for (int i = 0; i < 1000; ++i) {
            out << ventorelle::render_outcome(
                       {.kind = FirmwareOutcome::Kind::download,
                        .when = std::chrono::system_clock::from_time_t(1700000000 + i),
                        .result = "old " + std::to_string(i)})
                << "\n";
        }
    }
    SyncPeer peer;
    DownloadPeer download;
    download.set_file("mcu", 260, firmware_of(500, 3));
    use_ports(peer.port(), download.port());
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_frame(20s));
    EXPECT_EQ(ask(peer, server_frame(3, 1, size_word(500))),
              agent_frame(3, 2, text("DOWNLOAD_OK")));

    const auto entries = history_json();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front().result, "old 1");
    EXPECT_EQ(entries[998].result, "old 999");
    EXPECT_EQ(entries.back().result, "completed");
    EXPECT_EQ(entries.back().size, 500u);
}

// A history that cannot be written costs one log line, never the agent's
// work: both downloads are answered and the status still shows them.
TEST_F(StatusRig, HistoryThatCannotBeWrittenIsLoggedOnce) {
    // A regular file in the folder's place stops the agent from creating the folder or opening
    // anything below it. Unlike removed permissions, this also holds when the tests run as root.
    std::ofstream(state_) << "a file where the state folder should be\n";
    SyncPeer peer;
    DownloadPeer download;
    download.set_file("mcu", 260, firmware_of(500, 3));
    use_ports(peer.port(), download.port());
    const pid_t pid = start({"-d"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(peer.wait_frame(20s));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ask(peer, server_frame(3, 1, size_word(500))),
                  agent_frame(3, 2, text("DOWNLOAD_OK")));
    }
    EXPECT_TRUE(
        published([](const AgentStatusSnapshot &r) { return r.last_download.has_value(); }));
    EXPECT_TRUE(AgentHarness::running(pid));
    const std::string log = agent.read("Ventorelle_Debug.log");
    // Both downloads meet the same obstacle but only one complaint is logged, while the two
    // completion lines show that neither download was cut short by it.
    EXPECT_EQ(count(log, "Firmware history cannot be written"), 1u) << log;
    EXPECT_EQ(count(log, "MCU firmware download completed: 500 bytes"), 2u) << log;
    const auto r = agent.launch({"--history"});
    // A history that cannot be read is an error with a message on stderr, so it cannot be mistaken
    // for a history with no entries.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stderr.find("cannot read the firmware history"), std::string::npos) << r.stderr;
}

// A history from elsewhere (an earlier release that wrote the tool's bytes
// unchecked, another writer's escapes, a crash): --history shows every whole
// entry, bytes that are not UTF-8 as U+FFFD, and counts what it passed over.
TEST_F(StatusRig, HistoryReadsPastLinesItCannotTake) {
    fs::create_directories(state_);
    FirmwareOutcome o{.kind = FirmwareOutcome::Kind::install,
                      .when = std::chrono::system_clock::from_time_t(1700000000),
                      .result = "failed",
                      .tool_answer = "Busy"};
    const std::string line = ventorelle::render_outcome(o);
    const auto with_answer = [&](const std::string &answer) {
        std::string l = line;
        l.replace(l.find("\"Busy\""), 6, "\"" + answer + "\"");
        return l;
    };
    std::ofstream(state_ / "history.jsonl") << line << "\n"
                                            << with_answer("\\ud83d\\ude00") << "\n"
                                            << with_answer("Busy \xff") << "\n"
                                            << line.substr(0, 40) << "\n"
                                            << line << "\n";

    const auto text_answer = agent.launch({"--history"});
    EXPECT_EQ(text_answer.status, 0) << text_answer.stderr;
    const auto lines = lines_of(text_answer.stdout);
    ASSERT_EQ(lines.size(), 4u) << text_answer.stdout;
    EXPECT_NE(lines[1].find("device tool answered \"\xf0\x9f\x98\x80\""), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("device tool answered \"Busy \xef\xbf\xbd\""), std::string::npos)
        << lines[2];
    EXPECT_NE(text_answer.stderr.find("1 line of the firmware history"), std::string::npos)
        << text_answer.stderr;

    const auto json_answer = agent.launch({"--history", "--json"});
    EXPECT_EQ(json_answer.status, 0);
    EXPECT_TRUE(nlohmann::json::accept(json_answer.stdout)) << json_answer.stdout;
    const auto entries = history_json();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].tool_answer, "\xf0\x9f\x98\x80");
    EXPECT_EQ(entries[2].tool_answer, "Busy \xef\xbf\xbd");
    EXPECT_EQ(entries[3], o);
}

} // namespace
