#include "net/settings/small_file.h"

#include "state/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ventorelle {
namespace {

FileStamp stamp_of(const struct stat &st) {
#ifdef __APPLE__
    const timespec &modified = st.st_mtimespec;
#else
    const timespec &modified = st.st_mtim;
#endif
    return {.error = 0,
            .device = st.st_dev,
            .inode = st.st_ino,
            .size = st.st_size,
            .modified_ns = static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 +
                           static_cast<std::int64_t>(modified.tv_nsec)};
}

} // namespace

FileStamp file_stamp(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return {.error = errno};
    }
    return stamp_of(st);
}

std::string read_small_file(const std::string &path, std::size_t limit, std::string &out,
                            FileStamp *stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        return std::strerror(errno);
    }
    if (::fstat(file.get(), &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        return "larger than " + std::to_string(limit) + " bytes";
    }
    if (stamp != nullptr) {
        *stamp = stamp_of(st);
    }
    out.clear();
    char chunk[4096];
    // One byte past the limit shows a file that grew after fstat().
    while (out.size() <= limit) {
        const ssize_t got = read_restarting(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            return std::strerror(errno);
        }
        if (got == 0) {
            return {};
        }
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return "larger than " + std::to_string(limit) + " bytes";
}

} // namespace ventorelle
