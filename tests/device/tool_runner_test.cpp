// The device tool runner against real child processes: the simulated tool at
// the tool path, told by its profile what to print.
#include "device/tool_runner.h"

#include "sim_tool_sandbox.h"

#include <gtest/gtest.h>

#include <libwebsockets.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using device_test::read_file;
using device_test::read_lines;
using device_test::SimToolSandbox;
using ventorelle::kToolFailedReply;
using ventorelle::ToolAnswer;
using ventorelle::ToolRun;

// Any well-formed request word that is not one of the identity queries.
const std::vector<std::string> kRawRequest{"-w", "EA0000000000000001"};

// Each test begins from the sandbox's default state and ends with a check that the process has no
// child left, running or unreaped. A test that forks by itself must therefore also wait for its
// own child before it returns.
class ToolRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override { box().reset(); }
    void TearDown() override { device_test::expect_no_unreaped_children(); }

    static SimToolSandbox &box() { return SimToolSandbox::get(); }

    // Replaces the whole profile, so the log line is put in again before the extra settings;
    // without it the checks on the log would have nothing to read. A second call drops the
    // settings of the first. Each setting has to end with a line end.
    static void profile(const std::string &lines) {
        box().write_profile("log = " + box().log_path().string() + "\n" + lines);
    }
};

// One profile and the exact reply it must lead to. The name becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores.
struct ReplyCase {
    const char *name;
    const char *profile;
    // A std::string rather than a C string, because a reply may hold zero bytes.
    std::string expected;
};

class ToolReplyTest : public ToolRunnerTest, public ::testing::WithParamInterface<ReplyCase> {};

// The log gets one line per start of the tool, so a size of one also shows that a failed reply is
// not followed by a second try.
TEST_P(ToolReplyTest, FoldsOutputIntoReply) {
    profile(GetParam().profile);
    EXPECT_EQ(run_cli_tool(kRawRequest), GetParam().expected);
    EXPECT_EQ(read_lines(box().log_path()).size(), 1U) << "the tool runs once per call";
}

// The longest reply that is passed on: 16 + 15 = 31 characters. One more and the runner answers
// with kToolFailedReply.
const std::string k31 = "0123456789ABCDEF0123456789ABCDE";

// The two error texts count as failures only when they are the entire output: a line end before or
// after them, or more words, and the text is passed on as it came. In the profiles "\\n" reaches
// the tool as a backslash and an n, which it prints as a line end, while a plain "\n" ends the
// setting. The expected "AB\0CD" is given its length of 5, as a string built without it would stop
// at "AB".
INSTANTIATE_TEST_SUITE_P(
    Outputs, ToolReplyTest,
    ::testing::Values(
        ReplyCase{"NormalReplyWord", "", "EA1000000000000001"},
        ReplyCase{"RawRequestValue", "raw_value = 0x01020304\n", "EA1000000002040609"},
        ReplyCase{"SlowTool", "delay_ms = 200\n", "EA1000000000000001"},
        ReplyCase{"TimedOutText", "reply = Operation timed out.\n", std::string(kToolFailedReply)},
        ReplyCase{"IoErrorText", "reply = Input/Output Error.\n", std::string(kToolFailedReply)},
        ReplyCase{"IoErrorTextWithLineEndIsKept", "reply = Input/Output Error.\\n\n",
                  "Input/Output Error.\n"},
        ReplyCase{"TimedOutTextAfterLineEndIsKept", "reply = \\nOperation timed out.\n",
                  "\nOperation timed out."},
        ReplyCase{"TimedOutTextInLongerTextIsKept", "reply = Operation timed out. Retry\n",
                  "Operation timed out. Retry"},
        ReplyCase{"SimulatedTimeoutMode", "fail = timeout\n", std::string(kToolFailedReply)},
        ReplyCase{"ThirtyOneCharactersKept", "reply = 0123456789ABCDEF0123456789ABCDE\n", k31},
        ReplyCase{"ThirtyTwoCharactersFail", "reply = 0123456789ABCDEF0123456789ABCDEF\n",
                  std::string(kToolFailedReply)},
        ReplyCase{"LongReplyModeFails", "fail = long\n", std::string(kToolFailedReply)},
        ReplyCase{"NoOutputIsEmpty", "fail = silent\n", ""},
        ReplyCase{"PiecesAreJoinedInOrder",
                  "reply = EA10\\n000000\\r\\n0000 00\\n01\npieces = 5\npiece_gap_ms = 30\n",
                  "EA10\n000000\r\n0000 00\n01"},
        ReplyCase{"ZeroBytesAreKept", "reply = AB\\0CD\n", std::string("AB\0CD", 5)},
        ReplyCase{"CrashKeepsWhatWasPrinted", "fail = crash\n", "EA1000000"},
        ReplyCase{"NonZeroExitIsNotNoticed", "exit_status = 7\n", "EA1000000000000001"}),
    [](const auto &test_case) { return std::string(test_case.param.name); });

// The arguments are full of things a shell would act on. They must reach the tool as they are, the
// empty one included, which shows that the runner hands over an argument list and not a command
// line.
TEST_F(ToolRunnerTest, ArgumentsArriveUnchangedOneEach) {
    const std::string root = box().root().string();
    // Had a shell seen these, the embedded commands and the redirection would have made files
    // named semi, dollar, backtick and redirect in the sandbox root. The loop at the end looks for
    // them.
    const std::vector<std::string> args{"-w",
                                        "two words",
                                        "  edge blanks  ",
                                        "it's",
                                        "\"double\"",
                                        "semi;colon; touch " + root + "/semi",
                                        "$HOME",
                                        "$(touch " + root + "/dollar)",
                                        "`touch " + root + "/backtick`",
                                        "a|b&c>" + root + "/redirect",
                                        "",
                                        "*",
                                        "line\nbreak",
                                        "back\\slash",
                                        "tab\there",
                                        "\xC3\xBC"};
    run_cli_tool(args);

    // The log puts each argument in quotes, with a backslash before quotes and backslashes and \x
    // plus two hex digits for control and non-ASCII bytes. The line end inside an argument thus
    // shows as \x0A and the call stays on one log line. The raw strings need the delimiter x
    // because the text itself contains a bracket followed by a quote.
    const std::string expected = R"x("-w" "two words" "  edge blanks  " "it's" "\"double\"" )x"
                                 R"x("semi;colon; touch )x" +
                                 root + R"x(/semi" "$HOME" "$(touch )x" + root +
                                 R"x(/dollar)" "`touch )x" + root + R"x(/backtick`" "a|b&c>)x" +
                                 root +
                                 R"x(/redirect" "" "*" "line\x0Abreak" "back\\slash" )x"
                                 R"x("tab\x09here" "\xC3\xBC")x";
    EXPECT_EQ(read_lines(box().log_path()), std::vector<std::string>{expected});
    for (const char *marker : {"semi", "dollar", "backtick", "redirect"}) {
        EXPECT_FALSE(std::filesystem::exists(box().path(marker))) << marker << " was run";
    }
}

// The printed text decides, not the exit status: the tool ends with 1 here and the install still
// counts as complete.
TEST_F(ToolRunnerTest, ToolThatFailsButPrintsOperationCompleteSucceeds) {
    const auto firmware = box().path("firmware.bin");
    // The literal is split after \x7F because a hex escape takes in every hex digit that follows,
    // and the F of "FW" is one. The length is passed so that the zero byte does not end the
    // string.
    device_test::write_file(firmware, std::string("\x7F"
                                                  "FW\0\xFF image",
                                                  10));
    // The tool copies the image it was given to the capture file, so comparing the two files shows
    // that the right path arrived and was readable.
    profile("exit_status = 1\ncapture = " + box().path("installed.bin").string() + "\n");

    EXPECT_EQ(run_cli_tool({"-DSP", "-u", firmware.string()}), "OPERATIONCOMPLETE");
    EXPECT_EQ(read_file(box().path("installed.bin")), read_file(firmware));
}

struct MissingToolCase {
    const char *name;
    // Called once the link is gone, with the path where the tool should be. It is a plain function
    // pointer, so the lambdas that fill it cannot capture anything.
    void (*break_tool)(const std::filesystem::path &tool);
};

class MissingToolTest : public ToolRunnerTest,
                        public ::testing::WithParamInterface<MissingToolCase> {};

TEST_P(MissingToolTest, GivesEmptyReplyAndPrintsNothing) {
    // The link has to go first: writing through it would overwrite the simulated tool itself and
    // spoil all later tests. The next SetUp puts the link back.
    box().remove_tool();
    GetParam().break_tool(box().tool_path());
    ::testing::internal::CaptureStdout();
    // Standard output is captured because the runner does print a message when it cannot make a
    // pipe. A tool that cannot be started must give an empty reply and no such message.
    const std::string reply = run_cli_tool(kRawRequest);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, "");
    EXPECT_EQ(printed, "");
}

// Three ways in which a start can fail: nothing at the path, a file without the execute bit, and a
// folder.
INSTANTIATE_TEST_SUITE_P(
    Tools, MissingToolTest,
    ::testing::Values(MissingToolCase{"Missing", [](const std::filesystem::path &) {}},
                      MissingToolCase{"NotExecutable",
                                      [](const std::filesystem::path &tool) {
                                          // The script would answer "hi", so if anything ran it
                                          // after all, the reply would not be empty.
                                          device_test::write_file(tool, "#!/bin/sh\necho hi\n");
                                          ::chmod(tool.c_str(), 0644);
                                      }},
                      MissingToolCase{"Folder",
                                      [](const std::filesystem::path &tool) {
                                          std::filesystem::create_directory(tool);
                                      }}),
    [](const auto &test_case) { return std::string(test_case.param.name); });

// Runs in a death-test child: with every descriptor slot taken no pipe can
// be made. Standard output goes to `out` for the parent to read.
[[noreturn]] void run_without_free_descriptors(const std::filesystem::path &out) {
    // Opened before the limit is lowered, as no new descriptor can be had afterwards.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    // open gives the lowest free number, so every number below it is in use.
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    // The limit is one above the highest number allowed. With 0, 1 and 2 taken the lowest free is
    // 3, and a limit of 3 leaves no number to give out, while the descriptors already open keep
    // working.
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // The result goes back as the exit status. _exit does not flush stdio and runs no destructors:
    // the sandbox folder stays for the parent, and the message is in the file only if the runner
    // has flushed it.
    const std::string reply = run_cli_tool(kRawRequest);
    ::_exit(reply == "ERR" ? 0 : 1);
}

// The lowered limit stays in the child that EXPECT_EXIT starts, so this process keeps its
// descriptors. The empty pattern accepts whatever the child writes to standard error.
TEST_F(ToolRunnerTest, NoPipeGivesErrAndMessage) {
    const auto out = box().path("stdout.txt");
    EXPECT_EXIT(run_without_free_descriptors(out), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(out), "Failed to run command\n");
}

TEST_F(ToolRunnerTest, ToolInheritsOnlyStandardStreamsAndTheRunLock) {
    // Descriptors as the agent's sockets and lock file might be: inheritable.
    const int file = ::open(box().tool_path().c_str(), O_RDONLY);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and tests running side by side do not
    // collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 1), 0);
    ASSERT_GE(file, 0);

    profile("fd_report = " + box().path("fds").string() + "\n");
    run_cli_tool(kRawRequest);
    ::close(file);
    ::close(sock);

    // Descriptor 1 is expected in any case, since it is the pipe to the runner. 0 and 2 are
    // expected only if this process has them open, as a test run may have been started without
    // them. With all three the report reads "0 1 2 3".
    std::string expected;
    for (int fd : {0, 1, 2}) {
        if (fd == 1 || ::fcntl(fd, F_GETFD) != -1) {
            expected += (expected.empty() ? "" : " ") + std::to_string(fd);
        }
    }
    // Descriptor 3 is the run lock, held by the tool for its whole life.
    EXPECT_EQ(read_file(box().path("fds")), expected + " 3\n");
}

// The peak memory use of this process so far, which Linux gives in KiB. It never falls, so the
// difference between two calls is how far the peak rose in between.
long max_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(ToolRunnerTest, MegabytesOfOutputAreReadToTheEndInLittleMemory) {
    // 64 times 2^20, or 67108864 bytes. That is far over the longest reply passed on, so the run
    // has to give the failed reply.
    constexpr long kFlood = 64L << 20;
    profile("flood = " + std::to_string(kFlood) + "\ndone_log = " + box().path("done").string() +
            "\n");
    const long rss_before = max_rss_kib();

    EXPECT_EQ(run_cli_tool(kRawRequest), kToolFailedReply);

    // Keeping the output would have taken at least 64 MiB.
    EXPECT_LT(max_rss_kib() - rss_before, 8L * 1024);
    // The tool could write it all: the pipe was drained, not closed early.
    EXPECT_EQ(read_file(box().path("done")), "done " + std::to_string(kFlood) + "\n");
}

// Limits, stops and the run lock. The tests give the runner a short query
// limit and a stop descriptor of their own instead of the agent's.

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Stands for the agent's stop notice: readable once stop() has run.
class StopPipe {
  public:
    StopPipe() {
        // Close-on-exec keeps both ends out of the tool, whose open descriptors are part of what
        // the runner promises.
        if (::pipe2(fds_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
        }
    }
    ~StopPipe() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // A copy would close the same two descriptors a second time.
    StopPipe(const StopPipe &) = delete;
    StopPipe &operator=(const StopPipe &) = delete;
    int fd() const { return fds_[0]; }
    void stop() const { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }

  private:
    int fds_[2] = {-1, -1};
};

// In the sandbox root, so reset() removes it and a trace holds only the runs of the current test.
std::filesystem::path trace_path() {
    return SimToolSandbox::get().path("trace");
}

// The process ids of the trace's lines of this event ("begin", "child",
// "end").
std::vector<pid_t> traced(const std::string &event) {
    // A line reads event, kind, process id: "begin raw 4711" adds 4711 for "begin". Lines without
    // all three parts are skipped, and a trace that does not exist yet gives an empty list, so
    // tests can poll this until the tool has started.
    std::vector<pid_t> pids;
    for (const std::string &line : read_lines(trace_path())) {
        std::istringstream in(line);
        std::string word, kind;
        long pid = 0;
        if (in >> word >> kind >> pid && word == event) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    return pids;
}

std::vector<std::string> trace_events() {
    std::vector<std::string> events;
    for (const std::string &line : read_lines(trace_path())) {
        // Cuts off the process id, which differs from run to run: "begin raw 4711" becomes "begin
        // raw".
        events.push_back(line.substr(0, line.rfind(' ')));
    }
    return events;
}

bool zombie(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/stat"));
    std::string stat = in.str();
    // The state letter comes after the program name in brackets, and the name may hold blanks and
    // brackets of its own, so the last closing bracket is the one to look for. In "12 (a) b) Z 1"
    // the Z stands two places after it. For a process that is gone the text is empty and the
    // answer is false.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Ended within a few seconds; an orphan that has ended may wait a while for
// whoever adopted it to reap it.
bool ends_soon(pid_t pid) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        // Signal 0 sends nothing and only asks whether the process exists. One that has ended but
        // is not yet reaped still exists for kill, hence the second check.
        if ((::kill(pid, 0) == -1 && errno == ESRCH) || zombie(pid)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Looked for in the runner's log, so it has to match the wording there.
constexpr const char *kInstallStopLine = "Stop requested during a firmware install";

// One run with its bounds. Here limit is the query limit handed to the runner, an empty stop_after
// means that no stop is sent, and the reply must come between at_least and at_most.
struct LimitCase {
    const char *name;
    const char *profile;
    bool install;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> stop_after;
    std::string reply;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
    std::size_t install_stop_lines;
    // Without this GoogleTest would describe a failing case by the raw bytes of the struct.
    friend void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }
};

class ToolLimitTest : public ToolRunnerTest, public ::testing::WithParamInterface<LimitCase> {};

// Whatever way the run ends, it ends in its bounds, and no process that it
// started is left.
TEST_P(ToolLimitTest, EndsInTimeAndLeavesNothingRunning) {
    const LimitCase &c = GetParam();
    const auto firmware = box().path("firmware.bin");
    device_test::write_file(firmware, "image");
    profile(std::string(c.profile) + "trace = " + trace_path().string() + "\n");
    const std::vector<std::string> args =
        c.install ? std::vector<std::string>{"-MCU", "-u", firmware.string()} : kRawRequest;

    StopPipe stop;
    std::thread stopper;
    if (c.stop_after) {
        stopper = std::thread([&] {
            std::this_thread::sleep_for(*c.stop_after);
            stop.stop();
        });
    }
    lws_set_log_level(LLL_ERR | LLL_USER, nullptr);
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    const std::string reply =
        ventorelle::run_tool(args, c.install ? ToolRun::install : ToolRun::query,
                             {c.limit, stop.fd()})
            .reply;
    const auto took = Clock::now() - start;
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (stopper.joinable()) {
        stopper.join();
    }

    EXPECT_EQ(reply, c.reply);
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    EXPECT_EQ(occurrences(log, kInstallStopLine), c.install_stop_lines) << log;
    std::vector<pid_t> started = traced("begin");
    const std::vector<pid_t> children = traced("child");
    started.insert(started.end(), children.begin(), children.end());
    ASSERT_FALSE(started.empty());
    for (pid_t pid : started) {
        EXPECT_TRUE(ends_soon(pid)) << "process " << pid << " still runs";
    }
}

// What the simulated tool answers to kRawRequest when the profile sets nothing else.
const std::string kWord = "EA1000000000000001";
const std::string kFailed{kToolFailedReply};

// 3600000 ms is an hour, so those runs can only end through the limit or the stop. In
// StopEndsAHangingQueryAtOnce the limit is 60 s, so an end within 3 s must come from the stop at
// 200 ms. The installs take 1000 and 800 ms under a limit of 200 ms and still complete: neither
// the limit nor a stop cuts them short, and the stop leaves one line in the log.
INSTANTIATE_TEST_SUITE_P(
    Runs, ToolLimitTest,
    ::testing::Values(LimitCase{"HangingQueryEndsAtTheLimit",
                                "delay_ms = 3600000\n",
                                false,
                                300ms,
                                {},
                                kFailed,
                                300ms,
                                3s,
                                0},
                      LimitCase{"ChildHoldingTheOutputEndsWithTheQuery",
                                "linger_ms = 3600000\n",
                                false,
                                300ms,
                                {},
                                kFailed,
                                300ms,
                                3s,
                                0},
                      LimitCase{"ChildThatLetsGoInTimeIsWaitedFor",
                                "linger_ms = 300\n",
                                false,
                                5s,
                                {},
                                kWord,
                                300ms,
                                4s,
                                0},
                      LimitCase{"StopEndsAHangingQueryAtOnce", "delay_ms = 3600000\n", false, 60s,
                                200ms, kFailed, 200ms, 3s, 0},
                      LimitCase{"InstallOutlastsTheQueryLimit",
                                "delay_ms.update = 1000\n",
                                true,
                                200ms,
                                {},
                                "OPERATIONCOMPLETE",
                                1000ms,
                                5s,
                                0},
                      LimitCase{"InstallIsWaitedForThroughAStop", "delay_ms.update = 800\n", true,
                                200ms, 100ms, "OPERATIONCOMPLETE", 800ms, 5s, 1}),
    [](const auto &test_case) { return std::string(test_case.param.name); });

// The tool's own words come back beside the reply, as they were before a
// failure text or an over-long output was folded into the sentinel.
TEST_F(ToolRunnerTest, AnswerKeepsTheToolsOwnWordsBesideTheFoldedReply) {
    struct Case {
        std::string profile;
        std::string reply;
        std::string words;
    };
    const std::string k32 = "0123456789ABCDEF0123456789ABCDEF";
    for (const Case &c :
         {Case{"", kWord, kWord},
          Case{"reply = Input/Output Error.\n", kFailed, "Input/Output Error."},
          Case{"reply = " + k32 + "\n", kFailed, k32}, Case{"fail = silent\n", "", ""}}) {
        profile(c.profile);
        const ToolAnswer answer = ventorelle::run_device_tool(kRawRequest, ToolRun::query);
        EXPECT_EQ(answer.reply, c.reply) << c.profile;
        EXPECT_EQ(answer.words, c.words) << c.profile;
    }
}

TEST_F(ToolRunnerTest, RunsNeverOverlap) {
    const auto firmware = box().path("firmware.bin");
    device_test::write_file(firmware, "image");
    profile("delay_ms.update = 700\ntrace = " + trace_path().string() + "\n");

    std::string install_reply;
    std::thread install([&] {
        install_reply =
            ventorelle::run_tool({"-MCU", "-u", firmware.string()}, ToolRun::install, {200ms, -1})
                .reply;
    });
    const auto deadline = Clock::now() + 10s;
    while (traced("begin").empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const std::string query_reply =
        ventorelle::run_tool(kRawRequest, ToolRun::query, {5s, -1}).reply;
    install.join();

    EXPECT_EQ(install_reply, "OPERATIONCOMPLETE");
    EXPECT_EQ(query_reply, kWord);
    EXPECT_EQ(trace_events(),
              (std::vector<std::string>{"begin update", "end update", "begin raw", "end raw"}));
}

// The agent that started an install is ended (SIGKILL) while the tool
// flashes; the tool goes on, and the next run, as a restarted agent's would,
// waits for it.
TEST_F(ToolRunnerTest, InstallOfAnEndedAgentKeepsTheNextRunWaiting) {
    const auto firmware = box().path("firmware.bin");
    device_test::write_file(firmware, "image");
    profile("delay_ms.update = 1500\ntrace = " + trace_path().string() + "\n");

    const pid_t agent = ::fork();
    if (agent == 0) {
        ::signal(SIGPIPE, SIG_IGN); // as in the daemon
        ventorelle::run_tool({"-MCU", "-u", firmware.string()}, ToolRun::install, {200ms, -1});
        ::_exit(0);
    }
    ASSERT_GT(agent, 0);
    const auto deadline = Clock::now() + 10s;
    while (traced("begin").empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);

    EXPECT_EQ(ventorelle::run_tool(kRawRequest, ToolRun::query, {5s, -1}).reply, kWord);
    EXPECT_EQ(trace_events(),
              (std::vector<std::string>{"begin update", "end update", "begin raw", "end raw"}));
}

TEST_F(ToolRunnerTest, QueryThatCannotHaveTheLockTimesOutWithoutRunningTheTool) {
    const auto lock = box().work_dir() / ".Ventorelle-tool-lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    const auto start = Clock::now();
    const ToolAnswer answer = ventorelle::run_tool(kRawRequest, ToolRun::query, {300ms, -1});
    EXPECT_EQ(answer.reply, kFailed);
    // As the device timing out, in the tool's own words.
    EXPECT_EQ(answer.words, ventorelle::kToolTimedOutText);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_TRUE(read_lines(box().log_path()).empty()) << "the tool ran";
    ::close(fd);
}

TEST_F(ToolRunnerTest, WithoutAWorkFolderTheToolStillRuns) {
    // The lock file belongs in this folder. Not being able to place it must not cost the reply.
    std::filesystem::remove_all(box().work_dir());
    EXPECT_EQ(run_cli_tool(kRawRequest), kWord);
}

TEST_F(ToolRunnerTest, UnusableToolIsLoggedOncePerChange) {
    // The runner remembers between runs whether the tool was usable, and an earlier test may have
    // left that at unusable. This run settles it before the capture begins, so a "can be run
    // again" line from it is not counted.
    run_cli_tool(kRawRequest); // the tool is known usable before the sequence
    lws_set_log_level(LLL_ERR | LLL_USER, nullptr);
    ::testing::internal::CaptureStderr();
    box().remove_tool();
    // Three failures in a row must give a single line, and so must the two good runs after them.
    // With the second removal and return that makes two lines of each kind.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run_cli_tool(kRawRequest), "");
    }
    box().restore_tool();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run_cli_tool(kRawRequest), kWord);
    }
    box().remove_tool();
    EXPECT_EQ(run_cli_tool(kRawRequest), "");
    box().restore_tool();
    EXPECT_EQ(run_cli_tool(kRawRequest), kWord);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(occurrences(log, "cannot be run"), 2u) << log;
    EXPECT_EQ(occurrences(log, "can be run again"), 2u) << log;
    const auto first_gone = log.find("cannot be run");
    const auto first_back = log.find("can be run again");
    EXPECT_LT(first_gone, first_back) << log;
}

} // namespace
