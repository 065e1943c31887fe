// The process's life as a user meets it: start, take-over, stop and the bad
// settings that refuse a start, with the real binary.
#include "agent_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;

namespace {

const char *const kFreshVersion = "{\n    \"Ventorelle_Version\": \"1.2.2.2\",\n"
                                  "    \"zr5_MCU_FW_Version\": \"0.0.0.0\",\n"
                                  "    \"zr5_DSP_FW_Version\": \"0.0.0.0\"\n}\n";

std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

class LifecycleTest : public ::testing::Test {
  protected:
    // Starts a daemon and returns its id from the lock file.
    pid_t start(const std::vector<std::string> &args = {}) {
        auto r = agent.launch(args);
        EXPECT_EQ(r.status, 0) << r.stderr;
        auto pid = agent.lock_pid();
        EXPECT_TRUE(pid.has_value()) << "lock file: '" << agent.read(".Ventorelle-lock") << "'";
        return pid.value_or(0);
    }

    // The launcher ends at the daemon's confirmation, before the daemon has
    // written its version file; with -d the banner of the sync thread marks
    // the end of its start.
    bool started() const {
        return AgentHarness::eventually([&] {
            return agent.read("Ventorelle_Debug.log").find("Ventorelle client is running") !=
                   std::string::npos;
        });
    }

    // A running daemon without a device rewrites its user-data file every
    // tick, so a file may appear while the folder is being removed; once the
    // folder is gone, nothing makes it again.
    // Moved away in one step, then removed: the running daemon may write a
    // status file at any moment, and a removal file by file could meet a new
    // one.
    // The agent writes each file through a descriptor of its folder: one
    // write under way as the folder moves may still add its file to it, and
    // the next finds no folder. So the moved folder is removed until it is
    // gone, not once.
    void remove_work_folder_of_running_agent() const {
        const fs::path away = agent.root() / "removed-work";
        fs::rename(agent.work(), away);
        EXPECT_TRUE(AgentHarness::eventually([&] {
            std::error_code ec;
            fs::remove_all(away, ec);
            return !fs::exists(away);
        }));
    }

    AgentHarness agent;
};

// The single-instance step ends every Ventorelle it can see: a test's agents
// must see only this test's processes, in a namespace whose first process is
// the test itself.
TEST(Isolation, TestIsTheFirstProcessOfItsOwnPidNamespace) {
    EXPECT_EQ(::getpid(), 1);
    std::ifstream comm("/proc/1/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "lifecycle_test");
}

TEST_F(LifecycleTest, LauncherRecordsTheDaemonAndPublishesTheVersion) {
    const pid_t pid = start({"-d"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(AgentHarness::running(pid));
    EXPECT_EQ(process_name(pid), "Ventorelle");
    EXPECT_NE(pid, ::getpid());
    // Digits only: no sign, no line end, no zero byte.
    EXPECT_EQ(agent.read(".Ventorelle-lock"), std::to_string(pid));
    ASSERT_TRUE(started());
    EXPECT_EQ(agent.read("Ventorelle_Version.json"), kFreshVersion);
    EXPECT_EQ(fs::status(agent.lock_file()).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(agent.work() / "Ventorelle_Version.json").permissions(), fs::perms(0644));
}

TEST_F(LifecycleTest, UnknownArgumentsAreNamedAndTheStartGoesOn) {
    auto r = agent.launch({"-h", "-d", "stray\x1b[2J"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stderr, "Ventorelle: ignoring unknown argument \"-h\" (see --help)\n"
                        "Ventorelle: ignoring unknown argument \"stray\\x1B[2J\" (see --help)\n");
    const auto pid = agent.lock_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(AgentHarness::running(*pid));
    // The debug option beside them still counts.
    EXPECT_TRUE(started());
}

TEST_F(LifecycleTest, SecondStartEndsTheFirstAndTakesOver) {
    // Once the first daemon has finished starting, so that its own handlers
    // stand (a daemon still starting ends with status 0 on the take-over's
    // SIGUSR1 instead).
    const pid_t first = start({"-d"});
    ASSERT_TRUE(started());
    const pid_t second = start();
    ASSERT_GT(first, 0);
    ASSERT_NE(first, second);
    auto end = agent.wait_daemon_end(first, 10s);
    ASSERT_TRUE(end.has_value());
    // The single-instance step sends SIGTERM, whose handler kills at once.
    EXPECT_EQ(end->signal, SIGKILL);
    EXPECT_TRUE(AgentHarness::running(second));
    EXPECT_EQ(agent.lock_pid(), second);
}

TEST_F(LifecycleTest, SigtermRemovesTheLockAndEndsAtOnce) {
    const pid_t pid = start({"-d"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(started());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto end = agent.wait_daemon_end(pid, 10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->signal, SIGKILL);
    EXPECT_FALSE(fs::exists(agent.lock_file()));
    EXPECT_EQ(agent.read("Ventorelle_Version.json"), kFreshVersion);
}

class OrderlyStopTest : public LifecycleTest, public ::testing::WithParamInterface<int> {};

TEST_P(OrderlyStopTest, StopsWithStatusZeroAndKeepsTheLock) {
    const pid_t pid = start({"-d"});
    ASSERT_GT(pid, 0);
    // The stop handlers stand once the sync thread has started; before that
    // (the first identity read, here 2 s without a device) the start-up
    // dispositions apply.
    ASSERT_TRUE(started());
    ASSERT_EQ(::kill(pid, GetParam()), 0);
    auto end = agent.wait_daemon_end(pid, 10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->exit_status, 0);
    EXPECT_EQ(agent.read(".Ventorelle-lock"), std::to_string(pid));
}

INSTANTIATE_TEST_SUITE_P(Signals, OrderlyStopTest, ::testing::Values(SIGINT, SIGUSR1),
                         [](const auto &p) { return p.param == SIGINT ? "SIGINT" : "SIGUSR1"; });

TEST_F(LifecycleTest, RemovedWorkFolderIsWrittenAgainOnceItIsBack) {
    // Without a device every tick rewrites the user-data file.
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(AgentHarness::eventually(
        [&] { return fs::exists(agent.work() / "Ventorelle_UserData.json"); }));
    remove_work_folder_of_running_agent();
    std::this_thread::sleep_for(3s); // several ticks whose rewrites fail
    EXPECT_TRUE(AgentHarness::running(pid));
    agent.make_work_dir();
    EXPECT_TRUE(AgentHarness::eventually([&] {
        return agent.read("Ventorelle_UserData.json") ==
               "{\n    \"Serial_Number\": 0,\n    \"usb_connected\": false,\n"
               "    \"wss_connected\": false\n}\n";
    }));
}

TEST_F(LifecycleTest, LockFileNamingAnotherProgramIsNeitherSignalledNorWaitedFor) {
    // A stale lock whose id now belongs to another program: SIGUSR1 would end
    // `sleep`, so its survival shows it was left alone.
    const pid_t other = ::fork();
    if (other == 0) {
        ::execlp("sleep", "sleep", "60", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(AgentHarness::eventually([&] { return process_name(other) == "sleep"; }));
    agent.make_work_dir();
    std::ofstream(agent.lock_file()) << other;

    const pid_t pid = start();
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, other);
    EXPECT_TRUE(AgentHarness::running(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

struct StaleLock {
    const char *name;
    std::string content;
};

void PrintTo(const StaleLock &c, std::ostream *os) {
    *os << c.name;
}

class StaleLockTest : public LifecycleTest, public ::testing::WithParamInterface<StaleLock> {};

TEST_P(StaleLockTest, DoesNotStopTheStart) {
    std::string content = GetParam().content;
    if (content == "DEAD") {
        const pid_t gone = ::fork();
        if (gone == 0) {
            ::_exit(0);
        }
        ::waitpid(gone, nullptr, 0);
        content = std::to_string(gone);
    }
    agent.make_work_dir();
    std::ofstream(agent.lock_file()) << content;
    const pid_t pid = start();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(AgentHarness::running(pid));
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleLockTest,
                         ::testing::Values(StaleLock{"dead_process", "DEAD"},
                                           StaleLock{"empty", ""}, StaleLock{"text", "abc"},
                                           StaleLock{"zero", "0"}, StaleLock{"negative", "-5"}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(LifecycleTest, PlantedLinkAtAStatusFileIsNotFollowed) {
    agent.make_work_dir();
    const fs::path victim = agent.root() / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, agent.work() / "Ventorelle_Version.json");
    const pid_t pid = start({"-d"});
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(started()); // the version file has been attempted by now
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "precious");
    EXPECT_TRUE(AgentHarness::running(pid));
}

struct BadSettings {
    const char *name;
    std::string text;
    std::string problem;
};

void PrintTo(const BadSettings &c, std::ostream *os) {
    *os << c.name;
}

class BadSettingsTest : public LifecycleTest, public ::testing::WithParamInterface<BadSettings> {};

TEST_P(BadSettingsTest, RefusedWithOneLineAndStatus78BeforeTouchingAnything) {
    const pid_t running = start();
    ASSERT_GT(running, 0);
    remove_work_folder_of_running_agent();

    agent.write_settings(GetParam().text);
    auto r = agent.launch();
    EXPECT_EQ(r.status, 78);
    ASSERT_FALSE(r.stderr.empty());
    EXPECT_EQ(r.stderr.find('\n'), r.stderr.size() - 1) << r.stderr;
    EXPECT_NE(r.stderr.find(agent.settings_file().string()), std::string::npos) << r.stderr;
    EXPECT_NE(r.stderr.find(GetParam().problem), std::string::npos) << r.stderr;
    EXPECT_EQ(r.stderr.find("hunter"), std::string::npos) << r.stderr;
    // The earlier daemon is untouched and no work folder was made.
    EXPECT_TRUE(AgentHarness::running(running));
    EXPECT_FALSE(fs::exists(agent.work()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingsTest,
    ::testing::Values(
        BadSettings{"unknown_key",
                    "sync_server_address = 127.0.0.1\nserver_host_name = h\n"
                    "download_pas = hunter\n",
                    ":3: unknown key"},
        BadSettings{"bad_port",
                    "sync_server_address = 127.0.0.1\nserver_host_name = h\n"
                    "sync_server_port = 70000\n",
                    ":3: sync_server_port"},
        BadSettings{"missing_required", "server_host_name = h\n", "sync_server_address"},
        BadSettings{"bad_pass",
                    "sync_server_address = 127.0.0.1\nserver_host_name = h\n"
                    "download_pass = hunter 2\n",
                    ":3: download_pass"},
        BadSettings{"host_name_as_url",
                    "sync_server_address = 127.0.0.1\nserver_host_name = https://h:8002/\n",
                    ":2: \"https://h:8002/\" is not a host name: server_host_name takes a host "
                    "name only, e.g. sync.example.com; the port is sync_server_port"},
        BadSettings{"address_with_port",
                    "sync_server_address = 127.0.0.1:8002\nserver_host_name = h\n",
                    ":1: \"127.0.0.1:8002\" is not a host name or IP address"},
        BadSettings{"unreadable_key",
                    "sync_server_address = 127.0.0.1\nserver_host_name = h\n"
                    "client_cert_file = /etc/hostname\nclient_key_file = /nonexistent/key.pem\n",
                    ":4: cannot read client_key_file"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(LifecycleTest, MissingSettingsFileIsNamed) {
    fs::remove(agent.settings_file());
    auto r = agent.launch();
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.stderr, "Ventorelle: " + agent.settings_file().string() +
                            ": cannot read settings file: No such file or directory\n");
}

} // namespace
