#include "net/context/client_context.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace ventorelle {
namespace {

// libwebsockets 4.3 leaks the descriptor by which lws_cancel_service() wakes
// a context: at destruction it closes every descriptor of the context's poll
// set but skips that one, which it means to close with the per-thread wake-up
// pipe a moment later, and forgets it on the way, so the later close finds
// nothing to do. Every context made and destroyed (and every creation that
// fails after making it) leaves one eventfd, on platforms without eventfd
// the pipe's read end, behind. The agent notes which descriptor is the new
// context's and closes it itself once the library is done with the context.
#if LWS_LIBRARY_VERSION_MAJOR == 4 && LWS_LIBRARY_VERSION_MINOR == 3
constexpr bool kLibraryForgetsWakeFd = true;
#else
constexpr bool kLibraryForgetsWakeFd = false;
#endif

// Whether `fd` is of the kind the library's wake-up descriptor is.
bool is_wake_kind(int fd) {
#ifdef __linux__
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[64];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    static constexpr char kEventFd[] = "anon_inode:[eventfd]";
    return n == static_cast<ssize_t>(sizeof kEventFd - 1) && std::memcmp(target, kEventFd, n) == 0;
#else
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
#endif
}

// The open descriptors of that kind, in ascending order.
std::vector<int> wake_kind_fds() {
    std::vector<int> fds;
    DIR *dir = ::opendir("/dev/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != own &&
            is_wake_kind(static_cast<int>(fd))) {
            fds.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::vector<int> appeared(const std::vector<int> &before, const std::vector<int> &after) {
    std::vector<int> fresh;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(fresh));
    return fresh;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Contexts that wake_client_contexts() reaches; a context leaves the list
// before it is destroyed, under the same lock, so no other thread ever wakes
// a context that is going away.
struct LiveContexts {
    std::mutex mutex;
    std::vector<lws_context *> contexts;
};

LiveContexts &live() {
    static LiveContexts l;
    return l;
}

} // namespace

void ContextDeleter::operator()(lws_context *cx) const {
    {
        std::lock_guard lock(live().mutex);
        std::erase(live().contexts, cx);
    }
    lws_cancel_service(cx);
    lws_context_destroy(cx);
    // Still open, as it always is with the library's leak: nothing else can
    // have been given this number since the context made it.
    if (forgotten_wake_fd >= 0 && is_wake_kind(forgotten_wake_fd)) {
        ::close(forgotten_wake_fd);
    }
}

ContextPtr make_client_context(const lws_context_creation_info &info) {
    const std::vector<int> before = kLibraryForgetsWakeFd ? wake_kind_fds() : std::vector<int>{};
    lws_context *cx = lws_create_context(&info);
    if (!kLibraryForgetsWakeFd) {
        if (cx != nullptr) {
            std::lock_guard lock(live().mutex);
            live().contexts.push_back(cx);
        }
        return ContextPtr(cx);
    }
    const std::vector<int> fresh = appeared(before, wake_kind_fds());
    if (cx == nullptr) {
        // Only the one descriptor the failed creation made can be its.
        if (fresh.size() == 1) {
            ::close(fresh.front());
        }
        return ContextPtr();
    }
    // A wake-up makes the context's descriptor readable and no other one.
    lws_cancel_service(cx);
    int wake_fd = -1;
    for (int fd : fresh) {
        if (readable(fd)) {
            wake_fd = wake_fd < 0 ? fd : -2;
        }
    }
    if (fresh.empty()) {
        // The library made the context without its wake-up descriptor (none
        // was left): nothing could end its waits, and a stop would wait for
        // its next timer. It counts as not made.
        lws_context_destroy(cx);
        return ContextPtr();
    }
    std::lock_guard lock(live().mutex);
    live().contexts.push_back(cx);
    return ContextPtr(cx, ContextDeleter{wake_fd >= 0 ? wake_fd : -1});
}

void wake_client_contexts() {
    std::lock_guard lock(live().mutex);
    for (lws_context *cx : live().contexts) {
        lws_cancel_service(cx);
    }
}

} // namespace ventorelle
