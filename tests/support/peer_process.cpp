/*
 * Spawns a child with its stdin on a socket and one output stream on a pipe, and reads that pipe
 * on the caller's thread. Reading goes through read_more, which fills partial_, and
 * take_buffered_lines, which moves whole lines from there into lines_. Waiting for a line, sending
 * and waiting for the exit all call read_more, so the pipe is emptied only while such a call runs.
 * Once the child has been reaped its status stays in status_, which later calls use instead of
 * waiting again.
 */
#include "tests/support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

extern char **environ;

namespace ventorelle::test {
namespace {

[[noreturn]] void throw_errno(int err, const std::string &what) {
    throw std::system_error(err, std::generic_category(), what);
}

int poll_ms(std::chrono::steady_clock::time_point deadline) {
    // Rounds up, so 0.4 ms left waits 1 ms; rounding down to 0 would make the callers' loops spin.
    // A passed deadline clamps to 0, because a negative timeout makes poll wait without end.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

void close_fd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

std::vector<std::string> merged_environment(const PeerProcess::EnvVars &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(extra.begin(), extra.end(),
                                    [&](const auto &kv) { return kv.first == name; });
        if (!replaced) {
            env.emplace_back(entry);
        }
    }
    for (const auto &[name, value] : extra) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// The pointers lead into strings, which must stay alive and unchanged until the spawn has
// returned; the closing null ends the list as exec expects.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv, const EnvVars &env, Reads reads) {
    // stdin is a socket so that writes to a child that has gone away fail
    // with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in the test.
    int in[2];
    // Close-on-exec here and on the pipe keeps the descriptors out of other children; one holding
    // the pipe's write end would keep this stream from ending.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        throw_errno(errno, "socketpair");
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // close may overwrite errno, so the value is kept first.
        int err = errno;
        ::close(in[0]);
        ::close(in[1]);
        throw_errno(err, "pipe2");
    }
    ::shutdown(in[0], SHUT_WR);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto a standard descriptor leaves close-on-exec off, so the child keeps these two
    // copies and loses the originals.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1],
                                     reads == Reads::kStdout ? STDOUT_FILENO : STDERR_FILENO);

    // The test may block or ignore signals; the child starts with defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_strings = merged_environment(env);
    std::vector<char *> envp = c_strings(env_strings);
    std::vector<char *> args = c_strings(argv);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawnp returns its error instead of setting errno. The destructor does not run for a
    // constructor that throws, so the two parent ends are closed by hand.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw_errno(rc, "cannot start " + argv[0]);
    }
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
#ifdef F_SETPIPE_SZ
    // Room for a few thousand event lines that the test has not read yet, so
    // that the child does not block on its stdout in the meantime.
    ::fcntl(stdout_fd_, F_SETPIPE_SZ, 1 << 20);
#endif
    ::shutdown(stdin_fd_, SHUT_RD);
#ifdef SYS_pidfd_open
    // On a kernel without this call the result is -1 and wait_exit does without the pidfd.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
}

PeerProcess::~PeerProcess() {
    // Comes first because wait_exit still polls both descriptors closed below.
    stop();
    close_fd(stdout_fd_);
    close_fd(pidfd_);
}

// Splits partial_ at newlines: "a\r\nb\nc" gives "a" and "b" and keeps "c" until its newline or
// the end of the stream arrives. lines_ and taken_ grow together, so an index is valid in both.
void PeerProcess::take_buffered_lines(bool at_eof) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = partial_.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines_.push_back(std::move(line));
        taken_.push_back(false);
    }
    partial_.erase(0, start);
    if (at_eof && !partial_.empty()) {
        lines_.push_back(std::exchange(partial_, {}));
        taken_.push_back(false);
    }
}

// True means try again, not that a line came: an interrupted poll or half a line also gives true.
// A deadline of now makes it a read that does not block.
bool PeerProcess::read_more(std::chrono::steady_clock::time_point deadline) {
    if (stdout_eof_) {
        return false;
    }
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, poll_ms(deadline));
    if (ready < 0 && errno == EINTR) {
        return true;
    }
    if (ready <= 0) {
        return false;
    }
    char buf[65536];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (n <= 0) {
        stdout_eof_ = true;
        take_buffered_lines(true);
        return false;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    take_buffered_lines(false);
    return true;
}

std::optional<std::string> PeerProcess::wait_line(const LineMatch &match,
                                                  std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Starts at 0 in each call, so lines that earlier waits passed over get another chance; within
    // one call no line is tested twice.
    std::size_t checked = 0;
    bool last_round = false;
    for (;;) {
        for (; checked < lines_.size(); ++checked) {
            if (!taken_[checked] && match(lines_[checked])) {
                taken_[checked] = true;
                return lines_[checked];
            }
        }
        if (last_round) {
            return std::nullopt;
        }
        // The lines that come with the end of the stream still get checked.
        last_round =
            !read_more(deadline) && (stdout_eof_ || std::chrono::steady_clock::now() >= deadline);
    }
}

std::optional<std::string> PeerProcess::wait_line(std::string_view prefix,
                                                  std::chrono::milliseconds timeout) {
    std::string p(prefix);
    return wait_line([&p](std::string_view line) { return line.starts_with(p); }, timeout);
}

bool PeerProcess::send_line(std::string_view line) {
    if (stdin_fd_ < 0) {
        return false;
    }
    // A child blocked on a full stdout would not read the line.
    while (read_more(std::chrono::steady_clock::now())) {
    }
    std::string data(line);
    data.push_back('\n');
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(stdin_fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The reference is to the live list, which later reads extend, so iterators into it may not
// outlive the next call that reads.
const std::vector<std::string> &PeerProcess::lines() {
    while (read_more(std::chrono::steady_clock::now())) {
    }
    return lines_;
}

void PeerProcess::close_stdin() {
    close_fd(stdin_fd_);
}

std::optional<int> PeerProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (status_) {
            return status_;
        }
        int status = 0;
        // WNOHANG gives 0 while the child runs. This comes before the deadline check, so a timeout
        // of 0 still notices a child that has ended.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        // A pidfd becomes readable when the child ends. Its stdout is drained
        // meanwhile: a child blocked on a full pipe would never end.
        pollfd fds[2];
        nfds_t count = 0;
        if (pidfd_ >= 0) {
            fds[count++] = {pidfd_, POLLIN, 0};
        }
        // After the end of the stream the descriptor would be ready each time and the loop would
        // spin.
        if (!stdout_eof_) {
            fds[count++] = {stdout_fd_, POLLIN, 0};
        }
        // With neither to wait on, check again in short sleeps.
        int ms = count > 0 ? poll_ms(deadline) : std::min(poll_ms(deadline), 50);
        if (::poll(fds, count, ms) > 0 && !stdout_eof_) {
            read_more(std::chrono::steady_clock::now());
        }
    }
}

// A status_ already set keeps a second call, such as the destructor's, from signalling a pid that
// may belong to another process by then. With the default grace, a child that ignores both the
// closed stdin and SIGTERM is killed after about 6 seconds.
int PeerProcess::stop(std::chrono::milliseconds grace) {
    if (status_ || pid_ < 0) {
        return status_.value_or(-1);
    }
    close_stdin();
    if (wait_exit(grace)) {
        return *status_;
    }
    ::kill(pid_, SIGTERM);
    if (wait_exit(grace)) {
        return *status_;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    return status;
}

} // namespace ventorelle::test
