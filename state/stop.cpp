#include "state/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

std::atomic<int> interrupted{0};

extern "C" void sigint_handler(int) {
    interrupted.store(1);
}

extern "C" void sigusr1_handler(int) {
    interrupted.store(1);
}

namespace ventorelle {
namespace {

// Both ends stay open for the life of the process; nothing reads the pipe,
// so once written it is readable for good.
struct StopNotice {
    std::array<int, 2> fds{-1, -1};

    StopNotice() {
#ifdef __linux__
        if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            fds = {-1, -1};
        }
#else
        if (::pipe(fds.data()) == 0) {
            for (int fd : fds) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                ::fcntl(fd, F_SETFL, O_NONBLOCK);
            }
        } else {
            fds = {-1, -1};
        }
#endif
    }
};

constexpr std::chrono::milliseconds kFlagSlice{100};

StopNotice &notice() {
    static StopNotice n;
    return n;
}

} // namespace

int stop_notice_fd() {
    return notice().fds[0];
}

void announce_stop() {
    const char byte = 1;
    const int fd = notice().fds[1];
    if (fd >= 0) {
        while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

bool pause_unless_stopped(std::chrono::milliseconds pause, int fd) {
    std::array<pollfd, 2> fds{pollfd{stop_notice_fd(), POLLIN, 0}, pollfd{fd, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + pause;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        if (interrupted.load() != 0) {
            return true;
        }
        // Rounded up: poll() may not end the pause before its time.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (fds[0].fd < 0) {
            // No notice (no descriptor was left for it at start): the flag
            // is looked at in slices, so that a stop still ends the pause.
            left = std::min(left, kFlagSlice);
        }
        const int n = ::poll(fds.data(), fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            // Still a pause: a caller that retries must not spin.
            std::this_thread::sleep_for(left);
            return false;
        }
    }
}

} // namespace ventorelle
