// What an operator and a service manager meet on the command line, with the
// real binary: questions that leave a running agent alone, and the
// foreground start that a service manager supervises.
#include "agent_frames.h"
#include "agent_harness.h"
#include "foreground_agent.h"
#include "tests/support/peer_process.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;
using ventorelle::test::PeerProcess;
using ventorelle::test::Pki;
using ventorelle::test::SyncPeer;

namespace {

using namespace ventorelle::e2e;

const char *const kGoodSettings = "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                                  "sync_server_port = 1\n";

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// "{settings}", "{root}", "{cert}" (a valid client certificate) and "{pki}"
// (the test PKI's folder) in a text stand for the test's own paths.
std::string expand_paths(const std::string &text, const AgentHarness &agent) {
    std::string t = replace_all(text, "{settings}", agent.settings_file().string());
    t = replace_all(t, "{cert}", Pki::shared().client().cert.string());
    t = replace_all(t, "{pki}", Pki::shared().dir().string());
    return replace_all(t, "{root}", agent.root().string());
}

// The lock file as a running agent must find it again: same file, same
// content, not written since.
struct LockSnapshot {
    bool exists = false;
    std::string content;
    ino_t inode = 0;
    timespec modified{};

    static LockSnapshot of(const AgentHarness &agent) {
        LockSnapshot s;
        struct stat st {};
        if (::stat(agent.lock_file().c_str(), &st) == 0) {
            s.exists = true;
            s.inode = st.st_ino;
            s.modified = st.st_mtim;
            s.content = agent.read(".Ventorelle-lock");
        }
        return s;
    }
    bool operator==(const LockSnapshot &o) const {
        return exists == o.exists && content == o.content && inode == o.inode &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

// Paths in a case are written as expand_paths() takes them.
struct QuestionCase {
    const char *name;
    std::vector<std::string> args;
    const char *settings; // the settings file's text while the question is asked
    int status;
    std::string out;              // standard output, whole
    std::string out_has;          // when `out` is empty: a part that stdout must hold
    std::vector<std::string> err; // parts of the first line on standard error; none: nothing
    bool usage = false;           // the synopsis follows that line; else it is the only one
    // Whose access a check as root tries (VENTORELLE_SERVICE_USER), and what
    // the test lays out for it first.
    const char *service_user = "";
    void (*prepare)(const AgentHarness &) = nullptr;
};

void PrintTo(const QuestionCase &c, std::ostream *os) {
    *os << c.name;
}

class QuestionTest : public ::testing::TestWithParam<QuestionCase> {
  protected:
    void SetUp() override {
        std::ofstream(agent.root() / "other.conf") << kGoodSettings;
        agent.set_env("VENTORELLE_SERVICE_USER", GetParam().service_user);
        if (GetParam().prepare != nullptr) {
            GetParam().prepare(agent);
        }
        args = GetParam().args;
        for (auto &a : args) {
            a = expand(a);
        }
    }

    std::string expand(const std::string &text) const { return expand_paths(text, agent); }

    void expect_answer(const ventorelle::e2e::LaunchResult &r) const {
        const QuestionCase &c = GetParam();
        EXPECT_EQ(r.status, c.status) << r.stderr;
        if (c.out_has.empty()) {
            EXPECT_EQ(r.stdout, expand(c.out));
        } else {
            EXPECT_NE(r.stdout.find(c.out_has), std::string::npos) << r.stdout;
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.stderr, "");
            return;
        }
        const auto line_end = r.stderr.find('\n');
        ASSERT_NE(line_end, std::string::npos) << r.stderr;
        const std::string first = r.stderr.substr(0, line_end);
        const std::string rest = r.stderr.substr(line_end + 1);
        for (const std::string &part : c.err) {
            EXPECT_NE(first.find(expand(part)), std::string::npos) << r.stderr;
        }
        if (c.usage) {
            EXPECT_TRUE(rest.starts_with("Usage: Ventorelle ")) << r.stderr;
            EXPECT_NE(rest.find("Ventorelle --version | --help\n"), std::string::npos) << r.stderr;
        } else {
            EXPECT_EQ(rest, "");
        }
    }

    // The classic start, its sync thread running (its banner in the log).
    pid_t start_daemon() {
        agent.write_settings(kGoodSettings);
        auto r = agent.launch({"-d"});
        EXPECT_EQ(r.status, 0) << r.stderr;
        const bool started = AgentHarness::eventually([&] {
            return agent.read("Ventorelle_Debug.log").find("Ventorelle client is running") !=
                   std::string::npos;
        });
        EXPECT_TRUE(started);
        return agent.lock_pid().value_or(0);
    }

    AgentHarness agent;
    std::vector<std::string> args;
};

TEST_P(QuestionTest, AnsweredWithoutTouchingTheWorkFolderOrARunningAgent) {
    const char *settings = GetParam().settings;

    // Alone: nothing is created.
    agent.write_settings(expand(settings));
    expect_answer(agent.launch(args));
    EXPECT_FALSE(fs::exists(agent.work()));

    // Beside a running agent.
    const pid_t running = start_daemon();
    ASSERT_GT(running, 0);
    const LockSnapshot before = LockSnapshot::of(agent);
    ASSERT_TRUE(before.exists);
    agent.write_settings(expand(settings)); // the agent read its own at start
    expect_answer(agent.launch(args));

    // A stop or take-over asked of the agent would end it well within this.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(AgentHarness::running(running));
    EXPECT_EQ(agent.lock_pid(), running);
    EXPECT_TRUE(LockSnapshot::of(agent) == before) << "the lock file was rewritten";
    EXPECT_EQ(agent.read("Ventorelle_Debug.log").find("Disconnecting"), std::string::npos);

    // And it still stops in order, as it would have without the question.
    ASSERT_EQ(::kill(running, SIGUSR1), 0);
    auto end = agent.wait_daemon_end(running, 10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->exit_status, 0);
}

const char *const kBadSettings = "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                                 "sync_server_prot = 8002\n";
const char *const kKeyMissing = "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                                "client_cert_file = {cert}\nclient_key_file = {root}/none.key\n";

// The client identity in the test's folder, laid out for "nobody" as the
// package does for its user: the key readable through the user's group.
void share_identity_with_nobody(const AgentHarness &agent) {
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path id = agent.root() / "id";
    fs::create_directory(id);
    fs::copy_file(Pki::shared().client().cert, id / "client.pem");
    fs::copy_file(Pki::shared().client().key, id / "client.key");
    agent.write_settings("");
    fs::permissions(agent.root(), fs::perms(0755));
    fs::permissions(id, fs::perms(0755));
    fs::permissions(agent.settings_file(), fs::perms(0644));
    fs::permissions(id / "client.pem", fs::perms(0644));
    fs::permissions(id / "client.key", fs::perms(0640));
    ASSERT_EQ(::chown((id / "client.key").c_str(), 0, nobody->pw_gid), 0);
}

void key_for_root_alone(const AgentHarness &agent) {
    share_identity_with_nobody(agent);
    fs::permissions(agent.root() / "id" / "client.key", fs::perms(0600));
}

const char *const kIdentityInRoot =
    "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
    "client_cert_file = {root}/id/client.pem\nclient_key_file = {root}/id/client.key\n";

const char *const kExpiredIdentity =
    "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
    "client_cert_file = {pki}/client-expired.pem\nclient_key_file = {pki}/client-expired.key\n";
const char *const kFutureIdentity =
    "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
    "client_cert_file = {pki}/client-future.pem\nclient_key_file = {pki}/client-future.key\n";

INSTANTIATE_TEST_SUITE_P(
    Table, QuestionTest,
    ::testing::Values(
        QuestionCase{"version", {"--version"}, kGoodSettings, 0, "Ventorelle 1.2.2.2\n", "", {}},
        QuestionCase{"version_after_a_debug_option",
                     {"-d", "--version"},
                     kGoodSettings,
                     0,
                     "Ventorelle 1.2.2.2\n",
                     "",
                     {}},
        QuestionCase{"version_with_an_unknown_argument",
                     {"--version", "-h"},
                     kGoodSettings,
                     0,
                     "Ventorelle 1.2.2.2\n",
                     "",
                     {"Ventorelle: ignoring unknown argument \"-h\" (see --help)"}},
        // A mistyped long option is refused before anything is started,
        // signalled or written, whatever else the line asks for.
        QuestionCase{"unknown_long_option",
                     {"--stauts"},
                     kGoodSettings,
                     2,
                     "",
                     "",
                     {"Ventorelle: unknown option \"--stauts\" (see --help)"},
                     true},
        // --json belongs to a question; alone it would start an agent.
        QuestionCase{"json_without_a_question",
                     {"--json"},
                     kGoodSettings,
                     2,
                     "",
                     "",
                     {"Ventorelle: unknown option \"--json\" (see --help)"},
                     true},
        QuestionCase{"unknown_long_option_of_a_start",
                     {"--foreground", "-d", "--forground", "-x"},
                     kGoodSettings,
                     2,
                     "",
                     "",
                     {"Ventorelle: unknown option \"--forground\" (see --help)"},
                     true},
        QuestionCase{"unknown_long_option_of_a_classic_start",
                     {"-d", "--debug"},
                     kGoodSettings,
                     2,
                     "",
                     "",
                     {"Ventorelle: unknown option \"--debug\""},
                     true},
        QuestionCase{"version_over_foreground",
                     {"--foreground", "--version"},
                     kGoodSettings,
                     0,
                     "Ventorelle 1.2.2.2\n",
                     "",
                     {}},
        // Help needs no settings at all.
        QuestionCase{"help", {"--help"}, "", 0, "", "Exit statuses:", {}},
        QuestionCase{"settings_ok",
                     {"--check-settings"},
                     kGoodSettings,
                     0,
                     "settings OK: {settings}\n",
                     "",
                     {}},
        QuestionCase{"settings_named_file",
                     {"--check-settings", "{root}/other.conf"},
                     kBadSettings,
                     0,
                     "settings OK: {root}/other.conf\n",
                     "",
                     {}},
        QuestionCase{"settings_wrong",
                     {"--check-settings"},
                     kBadSettings,
                     78,
                     "",
                     "",
                     {"Ventorelle: {settings}:3: unknown key \"sync_server_prot\""}},
        QuestionCase{"settings_host_name_with_port",
                     {"--check-settings"},
                     "sync_server_address = 127.0.0.1\nserver_host_name = localhost:8002\n",
                     78,
                     "",
                     "",
                     {"Ventorelle: {settings}:2: \"localhost:8002\" is not a host name: "
                      "server_host_name takes a host name only, e.g. sync.example.com; the port "
                      "is sync_server_port"}},
        // A certificate out of its dates is taken, with a warning.
        QuestionCase{
            "settings_certificate_expired",
            {"--check-settings"},
            kExpiredIdentity,
            0,
            "settings OK: {settings}\n",
            "",
            {"Ventorelle: warning: {settings}:3: client_cert_file \"{pki}/client-expired.pem\" "
             "has expired: it was valid from 2020-01-01 00:00:00 UTC to 2020-12-31 "
             "23:59:59 UTC"}},
        QuestionCase{
            "settings_certificate_not_yet_valid",
            {"--check-settings"},
            kFutureIdentity,
            0,
            "settings OK: {settings}\n",
            "",
            {"Ventorelle: warning: {settings}:3: client_cert_file \"{pki}/client-future.pem\" "
             "is not valid yet: it is valid from 2090-01-01 00:00:00 UTC to 2099-12-31 "
             "23:59:59 UTC"}},
        // As root, the check also opens the files as the service's user.
        QuestionCase{"settings_readable_by_the_service_user",
                     {"--check-settings"},
                     kIdentityInRoot,
                     0,
                     "settings OK: {settings} (readable by user nobody)\n",
                     "",
                     {},
                     false,
                     "nobody",
                     share_identity_with_nobody},
        QuestionCase{"settings_key_unreadable_by_the_service_user",
                     {"--check-settings"},
                     kIdentityInRoot,
                     78,
                     "",
                     "",
                     {"Ventorelle: {settings}:4: user nobody cannot read client_key_file "
                      "\"{root}/id/client.key\": Permission denied"},
                     false,
                     "nobody",
                     key_for_root_alone},
        // Without the service's user on the machine, nothing more is tried.
        QuestionCase{"settings_without_the_service_user",
                     {"--check-settings"},
                     kIdentityInRoot,
                     0,
                     "settings OK: {settings}\n",
                     "",
                     {},
                     false,
                     "no-such-user-here",
                     key_for_root_alone},
        QuestionCase{"settings_missing",
                     {"--check-settings", "{root}/missing.conf"},
                     kGoodSettings,
                     78,
                     "",
                     "",
                     {"Ventorelle: {root}/missing.conf: cannot read settings file"}},
        // The client identity is checked too, not only the file's syntax.
        QuestionCase{"settings_client_key_unreadable",
                     {"--check-settings"},
                     kKeyMissing,
                     78,
                     "",
                     "",
                     {"Ventorelle: {settings}:", "client_key_file"}}),
    [](const auto &p) { return std::string(p.param.name); });

// A start whose client certificate is out of its dates goes on, and logs the
// warning through the library's log at error level where that log is shown:
// with a debug option, on the standard error the start was given.
struct DatesLogCase {
    const char *name;
    std::vector<std::string> options;
    bool logged;
};

void PrintTo(const DatesLogCase &c, std::ostream *os) {
    *os << c.name;
}

class StartDatesTest : public ::testing::TestWithParam<DatesLogCase> {
  protected:
    AgentHarness agent;
};

TEST_P(StartDatesTest, StartsAndWarnsWhereTheLogIsShown) {
    agent.write_settings(expand_paths(kExpiredIdentity, agent));
    const auto r = agent.launch(GetParam().options);
    EXPECT_EQ(r.status, 0) << r.stderr;
    const std::string warning = "E: " + agent.settings_file().string() + ":3: client_cert_file \"" +
                                Pki::shared().dir().string() +
                                "/client-expired.pem\" has expired: it was valid from "
                                "2020-01-01 00:00:00 UTC to 2020-12-31 23:59:59 UTC; this "
                                "machine's clock reads ";
    EXPECT_EQ(r.stderr.find(warning) != std::string::npos, GetParam().logged) << r.stderr;
    const auto pid = agent.lock_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(AgentHarness::running(*pid));
}

INSTANTIATE_TEST_SUITE_P(Table, StartDatesTest,
                         ::testing::Values(DatesLogCase{"debug_option", {"-d"}, true},
                                           DatesLogCase{"no_debug_option", {}, false}),
                         [](const auto &p) { return std::string(p.param.name); });

// The agent in the foreground, reading its standard error.
class ForegroundTest : public ::testing::Test {
  protected:
    void SetUp() override { give_simulated_device(agent); }

    std::unique_ptr<PeerProcess> start(const std::vector<std::string> &options) {
        return start_foreground(agent, options);
    }

    static bool has_line(PeerProcess &p, const std::string &part) {
        const auto &lines = p.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(part) != std::string::npos; });
    }

    // An orderly end: exit status 0 within a bound far above the usual
    // fraction of a second.
    static void expect_orderly_end(PeerProcess &p) {
        auto status = p.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << "still running 10 s after the stop signal";
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }

    AgentHarness agent;
};

class ForegroundStopTest : public ForegroundTest, public ::testing::WithParamInterface<int> {};

TEST_P(ForegroundStopTest, LinksLogsToStandardErrorAndStopsInOrder) {
    SyncPeer peer;
    agent.write_settings("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                         "sync_server_port = " +
                         std::to_string(peer.port()) + "\n");
    auto fg = start({"-d"});

    ASSERT_TRUE(peer.wait_handshake(20s));
    auto hello = peer.wait_frame(20s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, hello_frame());
    EXPECT_TRUE(AgentHarness::eventually(
        [&] { return agent.read("Ventorelle_UserData.json") == user_data(true, true); }));
    // No launcher: the process that was started is the agent.
    EXPECT_EQ(agent.lock_pid(), fg->pid());
    EXPECT_TRUE(fg->wait_line([](std::string_view l) {
        return l.find("Ventorelle client is running") != std::string_view::npos;
    }));
    EXPECT_TRUE(fg->wait_line([](std::string_view l) {
        return l.find("NEW CONNECTION ESTABLISHED") != std::string_view::npos;
    }));
    EXPECT_FALSE(fs::exists(agent.work() / "Ventorelle_Debug.log"));

    ASSERT_EQ(::kill(fg->pid(), GetParam()), 0);
    expect_orderly_end(*fg);
    EXPECT_TRUE(peer.wait_closed(10s));
    EXPECT_EQ(agent.read(".Ventorelle-lock"), std::to_string(fg->pid()));
    EXPECT_EQ(agent.read("Ventorelle_UserData.json"), user_data(false, false));
}

TEST_P(ForegroundStopTest, StopAskedWhileStartingEndsInOrder) {
    // Without a device the first identity read holds the start for 2 s.
    agent.set_env("VENTORELLE_DEVICE_TOOL", (agent.root() / "no-device-tool").string());
    agent.write_settings(kGoodSettings);
    auto fg = start({});
    ASSERT_TRUE(AgentHarness::eventually([&] { return agent.lock_pid() == fg->pid(); }));
    ASSERT_EQ(::kill(fg->pid(), GetParam()), 0);
    expect_orderly_end(*fg);
}

INSTANTIATE_TEST_SUITE_P(Signals, ForegroundStopTest, ::testing::Values(SIGUSR1, SIGINT),
                         [](const auto &p) { return p.param == SIGINT ? "SIGINT" : "SIGUSR1"; });

struct LogLevelCase {
    const char *name;
    std::vector<std::string> options;
    bool progress; // the agent's own progress lines ("U:")
    bool notices;  // notices ("N:")
};

void PrintTo(const LogLevelCase &c, std::ostream *os) {
    *os << c.name;
}

class ForegroundLogTest : public ForegroundTest,
                          public ::testing::WithParamInterface<LogLevelCase> {};

TEST_P(ForegroundLogTest, ErrorsAtLeastOnStandardError) {
    // A device, and a sync server port where nothing listens: every attempt
    // fails with an error line.
    agent.write_settings(kGoodSettings);
    auto fg = start(GetParam().options);
    EXPECT_TRUE(fg->wait_line(
        [](std::string_view l) { return l.find("E: CLIENT_CONNECTION_ERROR") != l.npos; }, 20s));
    EXPECT_EQ(has_line(*fg, "U: Ventorelle client is running"), GetParam().progress);
    EXPECT_EQ(has_line(*fg, "N: "), GetParam().notices);
    EXPECT_FALSE(fs::exists(agent.work() / "Ventorelle_Debug.log"));
    ASSERT_EQ(::kill(fg->pid(), SIGUSR1), 0);
    expect_orderly_end(*fg);
}

INSTANTIATE_TEST_SUITE_P(Table, ForegroundLogTest,
                         ::testing::Values(LogLevelCase{"no_option", {}, false, false},
                                           LogLevelCase{"basic", {"-d"}, true, false},
                                           LogLevelCase{"medium", {"-dmid"}, true, true}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(ForegroundTest, CertificateOutOfDatesIsLoggedAsAnErrorAtStart) {
    // The service manager's journal is the only log: errors always reach it.
    agent.write_settings(expand_paths(kFutureIdentity, agent));
    auto fg = start({});
    EXPECT_TRUE(fg->wait_line([&](std::string_view l) {
        return l.find("E: " + agent.settings_file().string() + ":3: client_cert_file") !=
                   std::string_view::npos &&
               l.find("is not valid yet: it is valid from 2090-01-01 00:00:00 UTC") !=
                   std::string_view::npos;
    }));
    ASSERT_TRUE(AgentHarness::eventually([&] { return agent.lock_pid() == fg->pid(); }));
    ASSERT_EQ(::kill(fg->pid(), SIGUSR1), 0);
    expect_orderly_end(*fg);
}

TEST_F(ForegroundTest, TakesOverLikeAStartAndEndsAtOnceOnSigterm) {
    agent.write_settings(kGoodSettings);
    auto daemon = agent.launch({"-d"});
    ASSERT_EQ(daemon.status, 0) << daemon.stderr;
    const auto earlier = agent.lock_pid();
    ASSERT_TRUE(earlier.has_value());

    auto fg = start({});
    auto end = agent.wait_daemon_end(*earlier, 10s);
    ASSERT_TRUE(end.has_value()) << "the earlier daemon still runs";
    EXPECT_TRUE(AgentHarness::eventually([&] { return agent.lock_pid() == fg->pid(); }));

    ASSERT_EQ(::kill(fg->pid(), SIGTERM), 0);
    auto status = fg->wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_FALSE(fs::exists(agent.lock_file()));
}

} // namespace
