#include "app/lock_file.h"

#include "state/fd.h"
#include "state/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace ventorelle {
namespace {

// A descriptor, or none with errno set.
UniqueFd open_lock(const std::string &path, LockReader reader) {
    if (reader == LockReader::start) {
        return UniqueFd(open_work_file(path.c_str(), O_RDONLY, 0));
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
    } else if (!S_ISREG(st.st_mode)) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

} // namespace

LockFileRead read_lock_file(const std::string &path, LockReader reader) {
    const UniqueFd fd = open_lock(path, reader);
    if (!fd) {
        return {.error = errno, .pid = 0};
    }
    char bytes[kLockFileBytes + 1] = {};
    const ssize_t got = read_restarting(fd.get(), bytes, kLockFileBytes);
    if (got < 0) {
        return {.error = errno, .pid = 0};
    }
    // As atoi reads it, but without overflow: ten digits may exceed an int.
    const long pid = std::strtol(bytes, nullptr, 10);
    return {.error = 0,
            .pid = pid > 0 && pid <= std::numeric_limits<int>::max() ? static_cast<int>(pid) : 0};
}

} // namespace ventorelle
