// Loaded into the test programs that hold a umockdev testbed and, through
// LD_PRELOAD, into the agents they start (VENTORELLE_AGENT_PRELOAD in tests/e2e).
// Under ThreadSanitizer with log_path set, a process that also loads
// umockdev's preload library starts with no environment: environ is null
// before main (seen with GCC 12's libtsan and umockdev 0.17, not with either
// alone). The kernel still holds the environment the program was given; this
// takes it back before main runs. Otherwise it does nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void take_back_environment() {
    if (environ != nullptr) {
        return;
    }
    const int fd = ::open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string entry = all.substr(at, end - at);
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos && eq > 0) {
            ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 0);
        }
        at = end + 1;
    }
}

} // namespace
