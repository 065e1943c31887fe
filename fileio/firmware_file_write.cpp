// Writing a firmware image to a file in the work folder.
//
// The work folder lies in a shared /tmp and the file is installed on the
// device some time after it was written, so it must not be readable, planted
// or swapped by another user: it is opened without following a symbolic link,
// inside a folder owned by the agent's user or root, refused when it exists
// and belongs to someone else, and left with mode 0600.
#include "fileio/fatal.h"
#include "fileio/file_io.h"
#include "state/work_files.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr mode_t kFirmwareFileMode = 0600;

enum class Failure { none, open, write };

struct Outcome {
    Failure failure = Failure::none;
    int error = 0;  // errno of the failure
    int closed = 0; // result of close() once the file was open
};

// Returns an empty, private, regular file of ours, or -1 with errno set. The
// work-folder open refuses links, files of others and anything that is not a
// regular file, and truncates only what it kept.
int open_private_file(const char *path) {
    return ventorelle::open_work_file(path, O_WRONLY | O_CREAT | O_TRUNC, kFirmwareFileMode);
}

bool write_all(int fd, const unsigned char *data, std::size_t count) {
    if (data == nullptr && count > 0) {
        errno = EINVAL;
        return false;
    }
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, data + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A partly written firmware file must not stay where the update would
// install it, so every failure after the open removes the file.
Outcome write_file(const unsigned char *data, std::size_t count, const char *path) {
    const int fd = open_private_file(path);
    if (fd < 0) {
        return {Failure::open, errno, 0};
    }
    if (!write_all(fd, data, count)) {
        const int error = errno;
        ::close(fd);
        ::unlink(path);
        return {Failure::write, error, 0};
    }
    const int closed = ::close(fd);
    return {Failure::none, closed != 0 ? errno : 0, closed};
}

} // namespace

int FileIO_write_to_file(const unsigned char *data, std::size_t count, const char *path) {
    const Outcome out = write_file(data, count, path);
    errno = out.error;
    switch (out.failure) {
    case Failure::open:
        ventorelle::fatal_perror("Error opening file for writing");
    case Failure::write:
        ventorelle::fatal_perror("Error writing file");
    case Failure::none:
        break;
    }
    return out.closed;
}

int ventorelle::fileio_try_write_file(const unsigned char *data, std::size_t count,
                                      const char *path) {
    const Outcome out = write_file(data, count, path);
    if (out.failure != Failure::none || out.closed != 0) {
        if (out.failure == Failure::none) {
            // close() reported a lost write (full disk on a network folder).
            ::unlink(path);
        }
        errno = out.error;
        return -1;
    }
    return 0;
}
