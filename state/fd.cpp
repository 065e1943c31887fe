#include "state/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ventorelle {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_);
    }
    fd_ = fd;
}

ssize_t read_restarting(int fd, void *buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

int sync_data(int fd) noexcept {
#ifdef __APPLE__
    // Not every file system takes F_FULLFSYNC; fsync is then the most there is.
    if (::fcntl(fd, F_FULLFSYNC) == 0) {
        return 0;
    }
    return ::fsync(fd);
#else
    return ::fdatasync(fd);
#endif
}

int write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace ventorelle
