#include "net/settings/small_file.h"

#include "state/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ventorelle {

std::string read_small_file(const std::string &path, std::size_t limit, std::string &out) {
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
