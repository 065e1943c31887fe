// The device tool runner against real child processes: the simulated tool at
// the tool path, told by its profile what to print.
#include "device/tool_runner.h"

#include "sim_tool_sandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using device_test::read_file;
using device_test::read_lines;
using device_test::SimToolSandbox;
using ventorelle::kToolFailedReply;

// Any well-formed request word that is not one of the identity queries.
const std::vector<std::string> kRawRequest{"-w", "EA0000000000000001"};

class ToolRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override { box().reset(); }
    void TearDown() override { device_test::expect_no_unreaped_children(); }

    static SimToolSandbox &box() { return SimToolSandbox::get(); }

    static void profile(const std::string &lines) {
        box().write_profile("log = " + box().log_path().string() + "\n" + lines);
    }
};

struct ReplyCase {
    const char *name;
    const char *profile;
    std::string expected;
};

class ToolReplyTest : public ToolRunnerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ToolReplyTest, FoldsOutputIntoReply) {
    profile(GetParam().profile);
    EXPECT_EQ(run_cli_tool(kRawRequest), GetParam().expected);
    EXPECT_EQ(read_lines(box().log_path()).size(), 1U) << "the tool runs once per call";
}

const std::string k31 = "0123456789ABCDEF0123456789ABCDE";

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

TEST_F(ToolRunnerTest, ArgumentsArriveUnchangedOneEach) {
    const std::string root = box().root().string();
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

TEST_F(ToolRunnerTest, ToolThatFailsButPrintsOperationCompleteSucceeds) {
    const auto firmware = box().path("firmware.bin");
    device_test::write_file(firmware, std::string("\x7F"
                                                  "FW\0\xFF image",
                                                  10));
    profile("exit_status = 1\ncapture = " + box().path("installed.bin").string() + "\n");

    EXPECT_EQ(run_cli_tool({"-DSP", "-u", firmware.string()}), "OPERATIONCOMPLETE");
    EXPECT_EQ(read_file(box().path("installed.bin")), read_file(firmware));
}

struct MissingToolCase {
    const char *name;
    void (*break_tool)(const std::filesystem::path &tool);
};

class MissingToolTest : public ToolRunnerTest,
                        public ::testing::WithParamInterface<MissingToolCase> {};

TEST_P(MissingToolTest, GivesEmptyReplyAndPrintsNothing) {
    box().remove_tool();
    GetParam().break_tool(box().tool_path());
    ::testing::internal::CaptureStdout();
    const std::string reply = run_cli_tool(kRawRequest);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, "");
    EXPECT_EQ(printed, "");
}

INSTANTIATE_TEST_SUITE_P(
    Tools, MissingToolTest,
    ::testing::Values(MissingToolCase{"Missing", [](const std::filesystem::path &) {}},
                      MissingToolCase{"NotExecutable",
                                      [](const std::filesystem::path &tool) {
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
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::string reply = run_cli_tool(kRawRequest);
    ::_exit(reply == "ERR" ? 0 : 1);
}

TEST_F(ToolRunnerTest, NoPipeGivesErrAndMessage) {
    const auto out = box().path("stdout.txt");
    EXPECT_EXIT(run_without_free_descriptors(out), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(out), "Failed to run command\n");
}

TEST_F(ToolRunnerTest, ToolInheritsOnlyStandardInputOutputAndError) {
    // Descriptors as the agent's sockets and lock file might be: inheritable.
    const int file = ::open(box().tool_path().c_str(), O_RDONLY);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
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

    std::string expected;
    for (int fd : {0, 1, 2}) {
        if (fd == 1 || ::fcntl(fd, F_GETFD) != -1) {
            expected += (expected.empty() ? "" : " ") + std::to_string(fd);
        }
    }
    EXPECT_EQ(read_file(box().path("fds")), expected + "\n");
}

long max_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(ToolRunnerTest, MegabytesOfOutputAreReadToTheEndInLittleMemory) {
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

} // namespace
