// The stop flag and the notice that cuts the agent's waits short.
#include "state/stop.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool stop_notice_readable() {
    // poll ignores a negative descriptor and would report nothing readable, which is why the first
    // test checks the descriptor before it relies on this answer. The timeout of 0 makes it a
    // glance, not a wait.
    pollfd p{ventorelle::stop_notice_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(StopNotice, PauseRunsItsTimeWithoutAStop) {
    ASSERT_GE(ventorelle::stop_notice_fd(), 0);
    EXPECT_FALSE(stop_notice_readable());
    const auto start = Clock::now();
    EXPECT_FALSE(ventorelle::pause_unless_stopped(200ms));
    EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(StopNotice, ReadableDescriptorEndsThePause) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The byte is in the pipe before the pause begins, so the pause must end at once and return
    // true although no stop was announced.
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    const auto start = Clock::now();
    EXPECT_TRUE(ventorelle::pause_unless_stopped(10s, fds[0]));
    EXPECT_LT(Clock::now() - start, 5s);
    ::close(fds[0]);
    ::close(fds[1]);
}

// In a child of its own: a stop cannot be taken back.
TEST(StopNotice, StopEndsEveryLaterPauseAtOnce) {
    EXPECT_EXIT(
        {
            ventorelle::announce_stop();
            bool all = stop_notice_readable();
            for (int i = 0; i < 3; ++i) {
                // Three rounds show that a pause does not use up the notice: if the first one
                // drained it, the second would run its full 10 seconds.
                const auto start = Clock::now();
                all = all && ventorelle::pause_unless_stopped(10s) && Clock::now() - start < 5s;
            }
            std::_Exit(all ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StopFlag, HandlersStoreOne) {
    // The handler is called directly in a child process, so the parent's flag stays 0 for other
    // tests.
    EXPECT_EXIT(
        {
            const int before = interrupted.load();
            sigusr1_handler(SIGUSR1);
            std::_Exit(before == 0 && interrupted.load() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
