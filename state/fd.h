// The one owner of a file descriptor, and the one read and write that
// survive a signal, for the whole agent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace ventorelle {

// Closes its descriptor once, whichever way its owner leaves.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

  private:
    int fd_;
};

// read(2), started again when a signal interrupts it before any byte came;
// any other result, errors included, is read(2)'s own.
ssize_t read_restarting(int fd, void *buffer, std::size_t size) noexcept;

// The file's data on the disk itself, not only in its cache: fdatasync(2),
// and on macOS F_FULLFSYNC (its fsync leaves the data in the drive's cache).
// 0, or -1 with errno set.
int sync_data(int fd) noexcept;

// All of `text` to `fd`, through interruptions and short writes; 0 or the
// errno value of the write that failed.
int write_all(int fd, std::string_view text) noexcept;

} // namespace ventorelle
