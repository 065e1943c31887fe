#include "state/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ventorelle {
namespace {

struct SplitPath {
    std::string dir;
    std::string name;
};

SplitPath split(const char *path) {
    std::string p(path);
    auto slash = p.rfind('/');
    if (slash == std::string::npos) {
        return {".", p};
    }
    if (slash == 0) {
        return {"/", p.substr(1)};
    }
    return {p.substr(0, slash), p.substr(slash + 1)};
}

} // namespace

int open_trusted_dir(const char *dir) {
    int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        return -1;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(dfd, &st) != 0) {
        error = errno;
    } else if (folder_distrust(st) != nullptr) {
        error = EPERM;
    }
    if (error != 0) {
        ::close(dfd);
        errno = error;
        return -1;
    }
    return dfd;
}

int file_distrust(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) {
        return ELOOP;
    }
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    return st.st_uid == ::geteuid() ? 0 : EPERM;
}

namespace {

// Checks the opened file, then gives it its mode, its length and blocking
// reads and writes. Returns 0 or an errno value.
int settle_opened_file(int fd, int flags, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if (const int refused = file_distrust(st); refused != 0) {
        return refused;
    }
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (writing && ::fchmod(fd, mode) != 0) {
        return errno;
    }
    if (writing && (flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
        return errno;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, (status & ~O_NONBLOCK) | (flags & O_NONBLOCK)) != 0) {
        return errno;
    }
    return 0;
}

} // namespace

const char *folder_distrust(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) {
        return "is a symbolic link";
    }
    if (!S_ISDIR(st.st_mode)) {
        return "is not a folder";
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "belongs to another user";
    }
    // The sticky bit does not help: others could still plant files of their
    // own under the agent's names before the agent makes them.
    if ((st.st_mode & S_IWOTH) != 0) {
        return "is writable by all users";
    }
    if ((st.st_mode & S_IWGRP) != 0) {
        return "is writable by its group";
    }
    return nullptr;
}

int open_in_trusted_dir(const char *dir, const char *name, int flags, mode_t mode) {
    const int dfd = open_trusted_dir(dir);
    if (dfd < 0) {
        return -1;
    }
    // Whatever already stands at the name is judged before it is opened, so
    // that a planted device or FIFO is never even opened; the check of the
    // opened descriptor closes the window between the two. Truncation waits
    // for both checks.
    struct stat st {};
    int error = 0;
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        error = file_distrust(st);
    } else if (errno != ENOENT) {
        error = errno;
    }
    int fd = -1;
    if (error == 0) {
        fd = ::openat(dfd, name,
                      (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
        error = fd < 0 ? errno : settle_opened_file(fd, flags, mode);
    }
    ::close(dfd);
    if (error != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        errno = error;
        return -1;
    }
    return fd;
}

namespace {

int flags_for(const char *mode) {
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r':
        return plus ? O_RDWR : O_RDONLY;
    case 'w':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
        return -1;
    }
}

} // namespace

int open_work_file(const char *path, int flags, mode_t mode) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    SplitPath parts = split(path);
    if (parts.name.empty()) {
        errno = EISDIR;
        return -1;
    }
    return open_in_trusted_dir(parts.dir.c_str(), parts.name.c_str(), flags, mode);
}

FILE *fopen_work_file(const char *path, const char *mode, mode_t mode_bits) {
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int flags = flags_for(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open_work_file(path, flags, mode_bits);
    if (fd < 0) {
        return nullptr;
    }
    FILE *f = ::fdopen(fd, mode);
    if (f == nullptr) {
        int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

int make_dirs(const char *path, mode_t mode) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string p(path);
    for (std::size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string prefix = p.substr(0, i);
            if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
                return -1;
            }
        }
    }
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

} // namespace ventorelle
