#include "platform/open_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace ventorelle {
namespace {

long as_long(rlim_t value) {
    return value == RLIM_INFINITY || value > static_cast<rlim_t>(LONG_MAX)
               ? -1
               : static_cast<long>(value);
}

} // namespace

OpenFilesLimit open_files_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
        return {};
    }
    return {.soft = as_long(r.rlim_cur), .hard = as_long(r.rlim_max)};
}

OpenFilesLimit raise_open_files_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
        return {};
    }
    rlim_t target = r.rlim_max;
#ifdef __APPLE__
    // setrlimit refuses more than a process may have, and an unlimited hard
    // limit is usual there.
    target = std::min<rlim_t>(target, OPEN_MAX);
    int per_process = 0;
    std::size_t size = sizeof per_process;
    if (::sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0 &&
        per_process > 0) {
        target = std::min<rlim_t>(target, static_cast<rlim_t>(per_process));
    }
#endif
    if (target != RLIM_INFINITY && r.rlim_cur != RLIM_INFINITY && target > r.rlim_cur) {
        rlimit raised = r;
        raised.rlim_cur = target;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    return open_files_limit();
}

std::optional<std::string> open_files_warning(const OpenFilesLimit &limit) {
    if (limit.soft < 0 || limit.soft >= kOpenFilesNeeded) {
        return std::nullopt;
    }
    return "The limit of open files is " + std::to_string(limit.soft) + " (hard limit " +
           (limit.hard < 0 ? std::string("unlimited") : std::to_string(limit.hard)) +
           "), below the " + std::to_string(kOpenFilesNeeded) +
           " the agent needs: links and downloads may fail with \"too many open files\"";
}

bool descriptors_short(int count) {
    std::vector<int> opened;
    bool short_of_them = false;
    for (int i = 0; i < count; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            short_of_them = errno == EMFILE || errno == ENFILE;
            break;
        }
        opened.push_back(fd);
    }
    for (const int fd : opened) {
        ::close(fd);
    }
    return short_of_them;
}

std::string too_many_open_files(long limit) {
    return "too many open files (limit " +
           (limit < 0 ? std::string("unlimited") : std::to_string(limit)) + ")";
}

std::string too_many_open_files() {
    return too_many_open_files(open_files_limit().soft);
}

} // namespace ventorelle
