#include "device/tool_lock.h"

#include "state/work_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ventorelle {
namespace {

// flock(2) has no wait with a time limit. Contention is rare (only across
// a restart during a firmware install, or a tool left running), so the
// lock is tried again at this interval rather than waited for.
constexpr std::chrono::milliseconds kRetryInterval{100};
constexpr mode_t kLockFileMode = 0600;

// Sleeps one retry interval, less near the deadline; false when `stop_fd`
// turned readable.
bool wait_to_retry(std::optional<std::chrono::steady_clock::time_point> deadline, int stop_fd) {
    auto pause = kRetryInterval;
    if (deadline) {
        pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    *deadline - std::chrono::steady_clock::now()));
        pause = std::max(pause, std::chrono::milliseconds(0));
    }
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(pause.count())) <= 0 || (p.revents & POLLIN) == 0;
}

} // namespace

ToolRunLock ToolRunLock::acquire(const std::string &path,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 int stop_fd) {
    const int fd = open_work_file(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, kLockFileMode);
    if (fd < 0) {
        return ToolRunLock(Outcome::unavailable, -1);
    }
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return ToolRunLock(Outcome::held, fd);
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return ToolRunLock(Outcome::unavailable, -1);
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            ::close(fd);
            return ToolRunLock(Outcome::timed_out, -1);
        }
        if (!wait_to_retry(deadline, stop_fd)) {
            ::close(fd);
            return ToolRunLock(Outcome::stopped, -1);
        }
    }
}

ToolRunLock::ToolRunLock(ToolRunLock &&other) noexcept : outcome_(other.outcome_), fd_(other.fd_) {
    other.fd_ = -1;
}

ToolRunLock::~ToolRunLock() {
    release();
}

void ToolRunLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace ventorelle
