// Taking over from the daemon that the lock file names: only a process of
// the agent's name is asked to stop, and the wait for it is bounded.
#include "app/take_over.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Gives a test its own folder, process name and at most one child, so that take_over_from_lock()
// can find no process but that child under the name.
class TakeOverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/ventorelle-takeover-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::snprintf(name_, sizeof name_, "to-%d", static_cast<int>(::getpid()));
    }
    void TearDown() override {
        // The guard matters: kill() with -1 would signal every process this user may signal.
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    // A child of the given name; `stops` says whether SIGUSR1 ends it.
    void start_child(bool stops) {
        // The child writes its byte only after setting its name and signal action. Without that
        // wait the take-over could meet a child still under the old name, or one not yet ignoring
        // SIGUSR1.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        child_ = ::fork();
        if (child_ == 0) {
            ::prctl(PR_SET_NAME, name_);
            std::signal(SIGUSR1, stops ? SIG_DFL : SIG_IGN);
            [[maybe_unused]] auto r = ::write(ready[1], "x", 1);
            for (;;) {
                ::pause();
            }
        }
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }

    std::string lock() const { return (dir_ / ".Ventorelle-lock").string(); }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the lock is read.
    void write_lock(const std::string &text) const { std::ofstream(lock()) << text; }

    fs::path dir_;
    char name_[16] = {};
    pid_t child_ = -1;
};

TEST_F(TakeOverTest, EarlierDaemonIsAskedToStopAndWaitedFor) {
    start_child(true);
    write_lock(std::to_string(child_));
    EXPECT_GE(ventorelle::take_over_from_lock(lock().c_str(), name_), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child_, &status, WNOHANG), child_);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
    // Already reaped, so its id may be reused; TearDown() must not signal it.
    child_ = -1;
}

TEST_F(TakeOverTest, ADaemonThatDoesNotStopIsLeftAfterTheBound) {
    start_child(false);
    write_lock(std::to_string(child_));
    // A child that ignores SIGUSR1 uses up the whole bound, so the result equals the 3 passed in.
    EXPECT_EQ(ventorelle::take_over_from_lock(lock().c_str(), name_, 3), 3);
    EXPECT_EQ(::waitpid(child_, nullptr, WNOHANG), 0);
}

TEST_F(TakeOverTest, AProcessOfAnotherNameIsNotSignalled) {
    start_child(true);
    write_lock(std::to_string(child_));
    EXPECT_EQ(ventorelle::take_over_from_lock(lock().c_str(), "Ventorelle"), 0);
    EXPECT_EQ(::waitpid(child_, nullptr, WNOHANG), 0);
}

struct LockCase {
    const char *name;
    const char *text;
};

void PrintTo(const LockCase &c, std::ostream *os) {
    *os << c.name;
}

// TakeOverTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UnusableLockTest : public TakeOverTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(UnusableLockTest, SignalsNobody) {
    write_lock(GetParam().text);
    EXPECT_EQ(ventorelle::take_over_from_lock(lock().c_str(), name_), 0);
}

// To kill(), 0 and -1 mean whole sets of processes, not one. 9999999999 does not fit a 32-bit pid
// and would wrap to 1410065407 if it were simply cut.
INSTANTIATE_TEST_SUITE_P(Cases, UnusableLockTest,
                         ::testing::Values(LockCase{"empty", ""}, LockCase{"text", "abc"},
                                           LockCase{"zero", "0"}, LockCase{"negative", "-1"},
                                           LockCase{"overflowing", "9999999999"},
                                           LockCase{"unused_pid", "4194000"}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(TakeOverTest, MissingLockFileSignalsNobody) {
    EXPECT_EQ(ventorelle::take_over_from_lock((dir_ / "absent").c_str(), name_), 0);
}

} // namespace
