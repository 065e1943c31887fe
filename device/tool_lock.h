// The lock that keeps device tool runs apart: a file in the work folder,
// locked with flock(2) by each run before its tool starts. The tool inherits
// the locked descriptor and holds it for its whole life, so the lock outlives
// an agent that is ended while the tool still works (a firmware install goes
// on after a restart of the agent), and the next run waits for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ventorelle {

class ToolRunLock {
  public:
    enum class Outcome {
        held,        // locked: fd() goes to the tool
        timed_out,   // another run held it until the deadline
        stopped,     // the stop descriptor turned readable first
        unavailable, // the lock file cannot be opened: the run goes on unlocked
    };

    // Opens `path` as a work-folder file and locks it, retrying until the
    // deadline (none: without end) or until `stop_fd` (if >= 0) is readable.
    static ToolRunLock acquire(const std::string &path,
                               std::optional<std::chrono::steady_clock::time_point> deadline,
                               int stop_fd);

    ToolRunLock(ToolRunLock &&other) noexcept;
    ToolRunLock &operator=(ToolRunLock &&) = delete;
    ToolRunLock(const ToolRunLock &) = delete;
    ~ToolRunLock();

    Outcome outcome() const { return outcome_; }
    // The locked descriptor, or -1.
    int fd() const { return fd_; }
    // Drops the agent's own descriptor; the lock stays while the tool (or
    // anything it started) holds its copy.
    void release();

  private:
    ToolRunLock(Outcome outcome, int fd) : outcome_(outcome), fd_(fd) {}

    Outcome outcome_;
    int fd_;
};

} // namespace ventorelle
