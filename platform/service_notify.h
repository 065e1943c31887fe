// The service manager's notification protocol (Linux): one datagram of
// "KEY=value" lines to the socket named in $NOTIFY_SOCKET, a path or, with a
// leading '@', an abstract name. The protocol is small and documented as
// stable, so the agent speaks it itself rather than linking the manager's
// library. Elsewhere, and when the variable is unset, every call is a no-op.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ventorelle {

// Sends `state` as one datagram to `socket_name`; false when it could not be
// sent (no such socket, name too long, or not on Linux).
bool send_service_notice(const std::string &socket_name, std::string_view state);

// The watchdog period the manager asks for: WATCHDOG_USEC, when set, positive
// and (if WATCHDOG_PID is set) meant for process `pid`.
std::optional<std::chrono::microseconds> watchdog_period(const char *usec, const char *for_pid,
                                                         long pid);

// When the next watchdog ping is due: pings go out at most every half
// period, so that one late wake-up still lands within the period.
class WatchdogPacer {
  public:
    explicit WatchdogPacer(std::chrono::microseconds period) : period_(period) {}
    // True when a ping is due at `now`; the pacer then counts it as sent.
    bool due(std::chrono::steady_clock::time_point now);
    // How often the caller should look, to stay within the period.
    std::chrono::microseconds check_interval() const { return period_ / 4; }

  private:
    std::chrono::microseconds period_;
    std::optional<std::chrono::steady_clock::time_point> last_{};
};

// The process's link to its service manager: enabled once, at start in the
// foreground, from the environment (whose variables it then removes, so the
// device tool does not inherit them). Safe from any thread.
class ServiceManager {
  public:
    void enable_from_environment();
    bool enabled() const;
    void notify(std::string_view state);
    // The watchdog period, when one is asked for.
    std::optional<std::chrono::microseconds> watchdog() const;
    // Sends WATCHDOG=1 when one is due; the thread whose liveness counts calls it.
    void watchdog_alive(std::chrono::steady_clock::time_point now);

  private:
    mutable std::mutex mutex_;
    std::string socket_{};
    std::optional<WatchdogPacer> pacer_{};
    std::optional<std::chrono::microseconds> period_{};
};

ServiceManager &service_manager();

// True when standard error is the journal's stream ($JOURNAL_STREAM holds its
// "device:inode"), so that each line may carry its "<N>" priority.
bool stderr_is_journal(const char *journal_stream);

} // namespace ventorelle
