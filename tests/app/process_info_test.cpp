// Our stand-in for the process-information calls, and the checks built on it.
#include "app/single_instance.h"
#include "platform/libproc.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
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
    EXPECT_FALSE(ventorelle::process_has_name(child, "process_info_test"));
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

// Processes come and go while the step scans them; one that ends between the
// opening and the reading of its files is simply gone, never a failure of
// the scan (a throw here would end the agent's start).
TEST(ProcessInfo, ProcessesEndingDuringAScanAreSkipped) {
    // Each child ends at once and is reaped by another thread while this one
    // keeps reading it, so that some reads fall between its end and its
    // reaping, and some between the opening and the reading of a file.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int children = 0;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t c = ::fork();
        if (c == 0) {
            ::_exit(0);
        }
        ASSERT_GT(c, 0);
        std::thread reaper([c] { ::waitpid(c, nullptr, 0); });
        for (int i = 0; i < 200; ++i) {
            proc_bsdinfo info{};
            EXPECT_NO_THROW(proc_pidinfo(c, PROC_PIDTBSDINFO, 0, &info, sizeof info));
        }
        reaper.join();
        ++children;
    }
    EXPECT_NO_THROW(killProcessByName("no-such-process-name"));
    EXPECT_GT(children, 0);
}

// The single-instance cases give this process and its children a name of
// their own, so that they cannot touch other runs of this program.
class ScopedProcessName {
  public:
    ScopedProcessName() {
        ::prctl(PR_GET_NAME, saved_);
        std::snprintf(name_, sizeof name_, "si-%d", static_cast<int>(::getpid()));
        ::prctl(PR_SET_NAME, name_);
    }
    ~ScopedProcessName() { ::prctl(PR_SET_NAME, saved_); }
    ScopedProcessName(const ScopedProcessName &) = delete;
    ScopedProcessName &operator=(const ScopedProcessName &) = delete;
    const char *name() const { return name_; }

  private:
    char saved_[17] = {};
    char name_[16] = {};
};

// Each child ends with the test process, so that a failing case leaves no
// process behind holding the test's output open.
pid_t paused_child() {
    pid_t c = ::fork();
    if (c == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::pause();
        ::_exit(0);
    }
    return c;
}

TEST(SingleInstance, TerminatesOtherProcessesOfTheNameButNotItself) {
    ScopedProcessName named;
    std::vector<pid_t> others{paused_child(), paused_child()};
    killProcessByName(named.name());
    for (pid_t c : others) {
        int status = 0;
        ASSERT_EQ(::waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
}

TEST(SingleInstance, ACallerOfAnotherNameLeavesOneRunning) {
    // The caller is assumed to be one of those counted, so one fewer than
    // the count is terminated.
    ScopedProcessName named;
    std::vector<pid_t> others{paused_child(), paused_child()};
    const std::string name = named.name();
    ::prctl(PR_SET_NAME, "other-caller");
    killProcessByName(name.c_str());
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    EXPECT_TRUE(ended == others[0] || ended == others[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    const pid_t survivor = ended == others[0] ? others[1] : others[0];
    EXPECT_EQ(::waitpid(survivor, nullptr, WNOHANG), 0);
    ::kill(survivor, SIGKILL);
    ::waitpid(survivor, nullptr, 0);
}

// A process in a PID namespace of its own (a container, an isolated test
// run) belongs to another system, although this one can see it.
TEST(SingleInstance, ProcessesOfAnotherPidNamespaceAreLeftAlone) {
    ScopedProcessName named;
    int report[2];
    int renamed[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(renamed), 0);
    const std::string name = named.name();
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::prctl(PR_SET_NAME, "ns-maker");
        if (::unshare(CLONE_NEWPID) != 0) {
            ::_exit(2);
        }
        const pid_t inner = ::fork(); // the first process of the new namespace
        if (inner == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::prctl(PR_SET_NAME, name.c_str());
            [[maybe_unused]] auto r = ::write(renamed[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        char c;
        if (::read(renamed[0], &c, 1) == 1) {
            [[maybe_unused]] auto w = ::write(report[1], &inner, sizeof inner);
        }
        ::waitpid(inner, nullptr, 0);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(renamed[0]);
    ::close(renamed[1]);
    pid_t inner = -1;
    const bool got = ::read(report[0], &inner, sizeof inner) == sizeof inner;
    ::close(report[0]);
    if (!got) {
        ::waitpid(middle, nullptr, 0);
        GTEST_SKIP() << "cannot make a PID namespace here (needs root)";
    }
    const pid_t same_namespace = paused_child();

    EXPECT_FALSE(ventorelle::process_has_name(inner, named.name()));
    EXPECT_TRUE(ventorelle::process_has_name(same_namespace, named.name()));
    killProcessByName(named.name());
    int status = 0;
    ASSERT_EQ(::waitpid(same_namespace, &status, 0), same_namespace);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(::kill(inner, 0), 0) << "the other namespace's process was ended";
    ::kill(inner, SIGKILL);
    ::waitpid(middle, nullptr, 0);
}

TEST(SingleInstance, NameMustMatchExactly) {
    ScopedProcessName named;
    const pid_t c = paused_child();
    const std::string name = named.name();
    killProcessByName(name.substr(0, name.size() - 1).c_str());
    killProcessByName(("S" + name.substr(1)).c_str());
    killProcessByName((name + "x").c_str());
    EXPECT_EQ(::waitpid(c, nullptr, WNOHANG), 0); // still running
    ::kill(c, SIGKILL);
    ::waitpid(c, nullptr, 0);
}

} // namespace
