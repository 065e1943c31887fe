// The descriptor owner and the read that survives a signal.
#include "state/fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using ventorelle::UniqueFd;

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhicheverWayItIsLeft) {
    std::array<int, 2> p{};
    ASSERT_EQ(::pipe(p.data()), 0);
    {
        UniqueFd a(p[0]);
        UniqueFd b(p[1]);
        a = std::move(b); // a's old descriptor closes, b's moves over
        EXPECT_FALSE(is_open(p[0]));
        EXPECT_TRUE(is_open(p[1]));
        EXPECT_EQ(b.get(), -1);
        UniqueFd c(std::move(a));
        EXPECT_EQ(c.get(), p[1]);
        const int kept = c.release();
        EXPECT_EQ(kept, p[1]);
        EXPECT_FALSE(c);
    }
    // Released, not closed: still ours to close.
    EXPECT_TRUE(is_open(p[1]));
    EXPECT_EQ(::close(p[1]), 0);
}

extern "C" void on_signal(int) {}

// A signal that interrupts the wait must not end it: the bytes that come
// after it are what the read returns.
TEST(ReadRestarting, SignalsDuringTheWaitDoNotEndIt) {
    struct sigaction sa {};
    sa.sa_handler = on_signal; // no SA_RESTART: read(2) itself would fail
    sigemptyset(&sa.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR2, &sa, &before), 0);
    std::array<int, 2> p{};
    ASSERT_EQ(::pipe(p.data()), 0);
    const UniqueFd read_end(p[0]);
    const UniqueFd write_end(p[1]);

    const pthread_t reader = ::pthread_self();
    std::thread poke([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::pthread_kill(reader, SIGUSR2);
        }
        EXPECT_EQ(::write(write_end.get(), "abc", 3), 3);
    });
    std::array<char, 8> got{};
    const ssize_t n = ventorelle::read_restarting(read_end.get(), got.data(), got.size());
    poke.join();
    ::sigaction(SIGUSR2, &before, nullptr);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::string_view(got.data(), 3), "abc");
}

} // namespace
