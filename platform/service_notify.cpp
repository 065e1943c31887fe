/*
 * Reads the service manager's settings from the environment, sends it datagrams and paces the
 * watchdog pings. enable_from_environment runs first and fills the socket name, the period and the
 * pacer under one mutex; without a socket name the other ServiceManager calls send nothing.
 * watchdog_alive asks the pacer and hands a due ping to send_service_notice, which opens a fresh
 * socket for each datagram. stderr_is_journal stands apart: it compares descriptor 2 with a device
 * and inode given as text.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace ventorelle {
namespace {

// The whole text must be one number in range: "30" gives 30, while "30s", " 30" and an overflowing
// value give nullopt.
template <typename T> std::optional<T> number(const char *text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    T value{};
    const char *end = text + std::strlen(text);
    const auto [at, ec] = std::from_chars(text, end, value);
    if (ec != std::errc{} || at != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace

#if defined(__linux__)
bool send_service_notice(const std::string &socket_name, std::string_view state) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At least one character must follow the prefix. With Linux's 108-byte sun_path the longest
    // name is 107, which leaves a zero byte to end a path.
    if (socket_name.size() < 2 || socket_name.size() >= sizeof address.sun_path ||
        (socket_name[0] != '/' && socket_name[0] != '@')) {
        return false;
    }
    std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
    if (socket_name[0] == '@') {
        address.sun_path[0] = '\0';
    }
    // An abstract name's length is exact; a path's includes its NUL.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                               socket_name.size() + (socket_name[0] == '/'));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}
#else
bool send_service_notice(const std::string &, std::string_view) {
    return false;
}
#endif

std::optional<std::chrono::microseconds> watchdog_period(const char *usec, const char *for_pid,
                                                         long pid) {
    const auto period = number<unsigned long long>(usec);
    if (!period || *period == 0) {
        return std::nullopt;
    }
    // A WATCHDOG_PID that does not parse gives nullopt, which differs from every pid, so the
    // watchdog stays off.
    if (for_pid != nullptr && *for_pid != '\0' && number<long>(for_pid) != pid) {
        return std::nullopt;
    }
    return std::chrono::microseconds(*period);
}

bool WatchdogPacer::due(std::chrono::steady_clock::time_point now) {
    // The first call is due at once. With a 30 s period and a ping at 0 s, a call at 14 s is
    // refused and one at 15 s passes.
    if (last_ && now - *last_ < period_ / 2) {
        return false;
    }
    last_ = now;
    return true;
}

void ServiceManager::enable_from_environment() {
#if defined(__linux__)
    const std::lock_guard lock(mutex_);
    const char *socket = std::getenv("NOTIFY_SOCKET");
    // Copied into the string before unsetenv below removes the variable the pointer refers to.
    socket_ = socket != nullptr ? socket : "";
    period_ = watchdog_period(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                              static_cast<long>(::getpid()));
    if (period_) {
        pacer_.emplace(*period_);
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
#endif
}

bool ServiceManager::enabled() const {
    const std::lock_guard lock(mutex_);
    return !socket_.empty();
}

void ServiceManager::notify(std::string_view state) {
    const std::lock_guard lock(mutex_);
    if (!socket_.empty()) {
        send_service_notice(socket_, state);
    }
}

std::optional<std::chrono::microseconds> ServiceManager::watchdog() const {
    const std::lock_guard lock(mutex_);
    return socket_.empty() ? std::nullopt : period_;
}

void ServiceManager::watchdog_alive(std::chrono::steady_clock::time_point now) {
    const std::lock_guard lock(mutex_);
    // The pacer is asked last because due() already counts the ping as sent; a send that fails is
    // not repeated before half a period has passed.
    if (!socket_.empty() && pacer_ && pacer_->due(now)) {
        send_service_notice(socket_, "WATCHDOG=1");
    }
}

ServiceManager &service_manager() {
    static ServiceManager manager;
    return manager;
}

bool stderr_is_journal(const char *journal_stream) {
    if (journal_stream == nullptr) {
        return false;
    }
    const std::string_view text(journal_stream);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string device(text.substr(0, colon));
    const std::string inode(text.substr(colon + 1));
    const auto dev = number<unsigned long long>(device.c_str());
    const auto ino = number<unsigned long long>(inode.c_str());
    struct stat st {};
    // The variable may be inherited after standard error was redirected, so the open descriptor
    // decides.
    if (!dev || !ino || ::fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    return static_cast<unsigned long long>(st.st_dev) == *dev &&
           static_cast<unsigned long long>(st.st_ino) == *ino;
}

} // namespace ventorelle
