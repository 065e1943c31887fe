// A child program that a test drives through lines on its stdin and stdout:
// the test peers, or any other helper program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ventorelle::test {

// Long enough for a loaded CI machine; waits end as soon as the line comes.
inline constexpr std::chrono::milliseconds kPeerWait{10000};

class PeerProcess {
  public:
    using LineMatch = std::function<bool(std::string_view)>;
    using EnvVars = std::vector<std::pair<std::string, std::string>>;
    // The child's stream whose lines this object reads; the other one stays
    // the test's.
    enum class Reads { kStdout, kStderr };

    // Starts argv[0] (searched in PATH) with the test's environment plus
    // `env` (replacing variables of the same name). Its stdin and the stream
    // `reads` are connected to this object. Throws std::system_error when
    // the program cannot be started.
    explicit PeerProcess(std::vector<std::string> argv, const EnvVars &env = {},
                         Reads reads = Reads::kStdout);
    // Stops the child: see stop().
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    pid_t pid() const { return pid_; }

    // The earliest line not yet taken by a wait that satisfies `match`;
    // waits (asleep in poll) up to `timeout` for it to arrive. The line is
    // then taken: each line is returned by at most one wait, while lines that
    // did not match stay for later waits. nullopt on timeout or when the
    // child closed its stdout first.
    std::optional<std::string> wait_line(const LineMatch &match,
                                         std::chrono::milliseconds timeout = kPeerWait);
    // The same with a line that starts with `prefix`.
    std::optional<std::string> wait_line(std::string_view prefix,
                                         std::chrono::milliseconds timeout = kPeerWait);

    // Writes `line` and a newline to the child's stdin. False when the child
    // no longer reads it.
    bool send_line(std::string_view line);

    // Every line read so far, taken or not, in order. Reads what is already
    // waiting in the pipe first, without blocking.
    const std::vector<std::string> &lines();

    void close_stdin();

    // The child's wait status (as waitpid gives it) once it has ended, or
    // nullopt when it still runs after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    // Ends the child if it still runs: closes its stdin, then SIGTERM, then
    // SIGKILL, each after waiting up to `grace`. Returns its wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  private:
    // Reads what arrives before `deadline` into lines_; false at the end of
    // the child's stdout or on timeout.
    bool read_more(std::chrono::steady_clock::time_point deadline);
    void take_buffered_lines(bool at_eof);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int pidfd_ = -1;
    bool stdout_eof_ = false;
    std::optional<int> status_;
    std::string partial_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
};

} // namespace ventorelle::test
