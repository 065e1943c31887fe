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

// A folder that a stranger could have swapped, planted or write into is
// refused.
int open_trusted_dir(const char *dir) {
    int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(dfd, &st) != 0) {
        int e = errno;
        ::close(dfd);
        errno = e;
        return -1;
    }
    const bool stranger_owns = st.st_uid != ::geteuid() && st.st_uid != 0;
    const bool others_write = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (stranger_owns || others_write) {
        ::close(dfd);
        errno = EPERM;
        return -1;
    }
    return dfd;
}

} // namespace

int open_in_trusted_dir(const char *dir, const char *name, int flags, mode_t mode) {
    int dfd = open_trusted_dir(dir);
    if (dfd < 0) {
        return -1;
    }
    int fd = ::openat(dfd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    int e = errno;
    ::close(dfd);
    errno = e;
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
