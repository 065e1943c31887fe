// Our stand-in for the process-information calls, and the checks built on it.
#include "app/single_instance.h"
#include "platform/libproc.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <vector>

namespace {

TEST(ProcessInfo, ListsThisProcess) {
    std::vector<int> pids(4096);
    const int n = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(int)));
    ASSERT_GT(n, 0);
    pids.resize(static_cast<std::size_t>(n));
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
}

TEST(ProcessInfo, ListingStopsAtTheBufferSize) {
    int two[2] = {};
    EXPECT_LE(proc_listallpids(two, sizeof two), 2);
}

TEST(ProcessInfo, FillsTheWholeRecordWithTheName) {
    proc_bsdinfo info{};
    ASSERT_EQ(proc_pidinfo(::getpid(), PROC_PIDTBSDINFO, 0, &info, sizeof info),
              static_cast<int>(sizeof info));
    EXPECT_STREQ(info.pbi_name, "process_info_test");
    EXPECT_EQ(info.pbi_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(info.pbi_ppid, static_cast<std::uint32_t>(::getppid()));
}

TEST(ProcessInfo, RefusesUnknownFlavourShortBufferAndMissingProcess) {
    proc_bsdinfo info{};
    EXPECT_EQ(proc_pidinfo(::getpid(), 99, 0, &info, sizeof info), 0);
    EXPECT_EQ(proc_pidinfo(::getpid(), PROC_PIDTBSDINFO, 0, &info, 10), 0);
    EXPECT_EQ(proc_pidinfo(0x3ffffff0, PROC_PIDTBSDINFO, 0, &info, sizeof info), 0);
}

TEST(ProcessInfo, EndedButUnreapedProcessIsNotReported) {
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Wait for it to end without reaping it.
    siginfo_t si{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOWAIT), 0);
    proc_bsdinfo info{};
    EXPECT_EQ(proc_pidinfo(child, PROC_PIDTBSDINFO, 0, &info, sizeof info), 0);
    EXPECT_FALSE(process_has_name(child, "process_info_test"));
    ::waitpid(child, nullptr, 0);
}

TEST(ProcessInfo, TerminateSendsSigterm) {
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int sig = 0;
    EXPECT_EQ(proc_terminate(child, &sig), 0);
    EXPECT_EQ(sig, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_NE(proc_terminate(child, &sig), 0); // gone now
}

TEST(SingleInstance, TerminatesOtherProcessesOfTheNameButNotItself) {
    // Children of a fork keep this program's name, so they stand for other
    // instances.
    std::vector<pid_t> others;
    for (int i = 0; i < 2; ++i) {
        pid_t c = ::fork();
        if (c == 0) {
            ::pause();
            ::_exit(0);
        }
        others.push_back(c);
    }
    // Give them time to exist in the process list under the same name.
    for (pid_t c : others) {
        while (!process_has_name(c, "process_info_test")) {
            ::usleep(1000);
        }
    }
    killProcessByName("process_info_test");
    for (pid_t c : others) {
        int status = 0;
        ASSERT_EQ(::waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
}

TEST(SingleInstance, NameMustMatchExactly) {
    pid_t c = ::fork();
    if (c == 0) {
        ::pause();
        ::_exit(0);
    }
    killProcessByName("process_info_tes");
    killProcessByName("Process_info_test");
    EXPECT_EQ(::waitpid(c, nullptr, WNOHANG), 0); // still running
    ::kill(c, SIGKILL);
    ::waitpid(c, nullptr, 0);
}

} // namespace
