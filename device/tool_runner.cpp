#include "device/tool_runner.h"

#include "device/tool_lock.h"
#include "state/fd.h"
#include "state/paths.h"
#include "state/processor.h"
#include "state/stop.h"

#include <fcntl.h>
#include <libwebsockets.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

extern char **environ;

namespace {

using ventorelle::kToolFailedReply;
using ventorelle::kToolReplyLimit;

using ventorelle::UniqueFd;

class SpawnActions {
  public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t *get() { return &actions_; }
    void check(int rc) { ok_ = ok_ && rc == 0; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_;
};

class SpawnAttr {
  public:
    SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
        if (ok_) {
            posix_spawnattr_destroy(&attr_);
        }
    }
    SpawnAttr(const SpawnAttr &) = delete;
    SpawnAttr &operator=(const SpawnAttr &) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t *get() { return &attr_; }
    void check(int rc) { ok_ = ok_ && rc == 0; }

  private:
    posix_spawnattr_t attr_{};
    bool ok_;
};

// Both ends are close-on-exec so that a tool started by another thread at the
// same moment never holds this pipe open.
bool make_pipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0) {
        return false;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

// Where the tool finds the locked descriptor of the run lock.
constexpr int kLockFdInTool = 3;

// The child's standard output becomes the pipe; standard input and error are
// inherited, and the run lock's descriptor when there is one; every other
// descriptor of the agent (sockets, lock file, logs) is closed in the child
// whether or not it was opened close-on-exec. The tool leads a process group
// of its own, so that it can be ended with whatever it starts, and starts
// with no signal blocked (the agent's worker threads block the stop signals).
bool prepare(SpawnActions &actions, SpawnAttr &attr, int out_fd, int lock_fd) {
    actions.check(posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO));
    sigset_t none;
    sigemptyset(&none);
    attr.check(posix_spawnattr_setsigmask(attr.get(), &none));
    attr.check(posix_spawnattr_setpgroup(attr.get(), 0));
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1) {
            actions.check(posix_spawn_file_actions_addinherit_np(actions.get(), fd));
        }
    }
    // The tool finds the lock at descriptor 3, as on Linux. A dup2 target
    // survives the close-on-exec default; one already at 3 is inherited,
    // since a dup2 onto itself may leave its close-on-exec flag set.
    if (lock_fd == kLockFdInTool) {
        actions.check(posix_spawn_file_actions_addinherit_np(actions.get(), lock_fd));
    } else if (lock_fd >= 0) {
        actions.check(posix_spawn_file_actions_adddup2(actions.get(), lock_fd, kLockFdInTool));
    }
#elif defined(__GLIBC__)
    // dup2 onto itself clears close-on-exec as well.
    if (lock_fd >= 0) {
        actions.check(posix_spawn_file_actions_adddup2(actions.get(), lock_fd, kLockFdInTool));
    }
    actions.check(posix_spawn_file_actions_addclosefrom_np(
        actions.get(), lock_fd >= 0 ? kLockFdInTool + 1 : STDERR_FILENO + 1));
#else
#error "no way to keep the agent's descriptors from the device tool on this platform"
#endif
    attr.check(posix_spawnattr_setflags(attr.get(), flags));
    return actions.ok() && attr.ok();
}

// posix_spawn reports a failed exec as its own error. Only these mean that no
// child could be made; any other error is the tool file that cannot be
// executed, which behaves as a child that ends at once without output.
bool is_start_failure(int error) {
    return error == EAGAIN || error == ENOMEM || error == ENOSYS;
}

std::string start_failed() {
    std::fputs("Failed to run command\n", stdout);
    std::fflush(stdout);
    return std::string(ventorelle::kToolStartFailedReply);
}

using ventorelle::ToolAnswer;

// The tool's words and the reply they fold into.
ToolAnswer fold_reply(std::string words) {
    if (words == ventorelle::kToolTimedOutText || words == ventorelle::kToolIoErrorText ||
        words.size() >= kToolReplyLimit) {
        return {std::string(kToolFailedReply), std::move(words)};
    }
    return {words, std::move(words)};
}

// What a run that the agent cut short gives: the device timing out.
ToolAnswer timed_out() {
    return fold_reply(std::string(ventorelle::kToolTimedOutText));
}

// A run that made no tool process says so itself: no words of the tool.
ToolAnswer start_failed_answer() {
    return {start_failed(), {}};
}

// A tool that cannot be executed is logged when it turns so, and again when
// it can be run once more; not on every run.
enum class ToolState { unknown, usable, unusable };
std::atomic<ToolState> tool_state{ToolState::unknown};
ventorelle::ToolRunnerSeam tool_runner_seam = nullptr;

void note_tool_usable(const std::string &path, int spawn_error) {
    const ToolState now = spawn_error == 0 ? ToolState::usable : ToolState::unusable;
    const ToolState before = tool_state.exchange(now);
    if (now == ToolState::unusable && before != ToolState::unusable) {
        lwsl_err("Device tool %s cannot be run: %s\n", path.c_str(), std::strerror(spawn_error));
    } else if (now == ToolState::usable && before == ToolState::unusable) {
        lwsl_user("Device tool %s can be run again\n", path.c_str());
    }
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Milliseconds to the deadline for poll(): -1 without one, at least 0.
int poll_timeout(const Deadline &deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

// How a wait for the tool ended.
enum class Ending { done, limit, stop };

// The waits of one run. A query ends at its deadline or at a stop; an
// install has neither, and a stop that comes meanwhile is only logged.
class RunWaits {
  public:
    RunWaits(bool install, Deadline deadline, int stop_fd)
        : install_(install), deadline_(deadline), stop_fd_(stop_fd) {}

    // Waits until `fd` is readable, the deadline has come or a stop ends
    // the wait; with `until`, no longer than that either (then: done).
    Ending wait_readable(int fd, Deadline until = {}) {
        for (;;) {
            const Deadline limit = until && (!deadline_ || *until < *deadline_) ? until : deadline_;
            std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
            const int n = ::poll(fds.data(), fds.size(), poll_timeout(limit));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 0) {
                return deadline_ && Clock::now() >= *deadline_ ? Ending::limit : Ending::done;
            }
            if (n > 0 && fds[1].revents != 0) {
                if (!install_) {
                    return Ending::stop;
                }
                lwsl_user("Stop requested during a firmware install: waiting for the device "
                          "tool to finish\n");
                stop_fd_ = -1;
            }
            if (n < 0 || fds[0].revents != 0) {
                return Ending::done;
            }
        }
    }

  private:
    bool install_;
    Deadline deadline_;
    int stop_fd_;
};

// Reads the pipe to its end, keeping the first kToolReplyLimit bytes; the
// rest is read and dropped so that the tool never blocks on a full pipe.
Ending read_output(int fd, std::string &reply, RunWaits &waits) {
    std::array<char, 16384> chunk;
    for (;;) {
        const Ending e = waits.wait_readable(fd);
        if (e != Ending::done) {
            return e;
        }
        const ssize_t n = ventorelle::read_restarting(fd, chunk.data(), chunk.size());
        if (n > 0) {
            const std::size_t room = kToolReplyLimit - reply.size();
            reply.append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EAGAIN) {
            return Ending::done;
        }
    }
}

// The tool process, from its start to its reaping.
class ToolChild {
  public:
    explicit ToolChild(pid_t pid) : pid_(pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    }
    ~ToolChild() {
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }
    ToolChild(const ToolChild &) = delete;
    ToolChild &operator=(const ToolChild &) = delete;

    // Waits until the tool has ended, without reaping it: while it is not
    // reaped its process group id cannot be given to another process.
    Ending wait_exit(RunWaits &waits) {
        if (pidfd_ >= 0) {
            return waits.wait_readable(pidfd_);
        }
        // Without a process descriptor: look again every few milliseconds.
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid == pid_) {
                return Ending::done;
            }
            const Ending e = waits.wait_readable(-1, Clock::now() + kExitPollInterval);
            if (e != Ending::done) {
                return e;
            }
        }
    }

    // Ends the tool's process group: the tool and whatever it started and
    // left there.
    void end_group() const {
        ::kill(-pid_, SIGKILL);
    }

    // Reaps the tool. After end_group() a tool that does not die (stuck in
    // the kernel) is left after a grace period and reaped by a later run.
    void reap(bool bounded) {
        if (bounded) {
            RunWaits grace(false, Clock::now() + kEndGrace, -1);
            if (wait_exit(grace) != Ending::done) {
                lwsl_err("Device tool %d does not end; left behind\n", static_cast<int>(pid_));
                LeftBehind &l = left_behind();
                std::lock_guard lock(l.mutex);
                l.pids.push_back(pid_);
                return;
            }
        }
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // Reaps the tools that earlier runs left behind and that have ended.
    static void reap_left_behind() {
        LeftBehind &l = left_behind();
        std::lock_guard lock(l.mutex);
        std::erase_if(l.pids, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    }

  private:
    static constexpr std::chrono::seconds kEndGrace{2};
    static constexpr std::chrono::milliseconds kExitPollInterval{10};

    // Runs may come from several threads (the first one at start, the
    // sync thread's later).
    struct LeftBehind {
        std::mutex mutex;
        std::vector<pid_t> pids;
    };
    static LeftBehind &left_behind() {
        static LeftBehind l;
        return l;
    }

    pid_t pid_;
    int pidfd_ = -1;
};

} // namespace

namespace ventorelle {

void forget_tool_state() {
    tool_state.store(ToolState::unknown);
}

void set_tool_runner_seam(ToolRunnerSeam seam) {
    tool_runner_seam = seam;
}

ToolAnswer run_tool(const std::vector<std::string> &args, ToolRun run,
                    const ToolRunLimits &limits) {
    ToolChild::reap_left_behind();
    const bool install = run == ToolRun::install;
    const Deadline deadline = install ? Deadline() : Deadline(Clock::now() + limits.query_limit);

    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(device_tool_path());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(owned.size() + 1);
    for (std::string &arg : owned) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    ToolRunLock lock = ToolRunLock::acquire(work_path(kToolLockFileName), deadline, limits.stop_fd);
    if (lock.outcome() == ToolRunLock::Outcome::timed_out ||
        lock.outcome() == ToolRunLock::Outcome::stopped) {
        return timed_out();
    }

    int fds[2];
    if (!make_pipe(fds)) {
        return start_failed_answer();
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    SpawnActions actions;
    SpawnAttr attr;
    if (!prepare(actions, attr, write_end.get(), lock.fd())) {
        return start_failed_answer();
    }
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ);
    write_end.reset();
    // The tool holds the lock from here on, for as long as it lives.
    lock.release();
    if (error != 0) {
        if (is_start_failure(error)) {
            return start_failed_answer();
        }
        note_tool_usable(owned[0], error);
        return {};
    }
    note_tool_usable(owned[0], 0);

    ToolChild child(pid);
    RunWaits waits(install, deadline, limits.stop_fd);
    std::string reply;
    reply.reserve(kToolReplyLimit);
    Ending ending = read_output(read_end.get(), reply, waits);
    read_end.reset();
    if (ending == Ending::done) {
        ending = child.wait_exit(waits);
    }
    // A query leaves nothing behind, whether it ended by itself or not; an
    // install is never ended by the agent.
    if (!install) {
        child.end_group();
    }
    child.reap(ending != Ending::done);
    return ending == Ending::done ? fold_reply(std::move(reply)) : timed_out();
}

ToolAnswer run_device_tool(const std::vector<std::string> &args, ToolRun run) {
    if (tool_runner_seam != nullptr) {
        std::string words = tool_runner_seam(args, run);
        return {words, std::move(words)};
    }
    return run_tool(args, run, {kToolQueryLimit, stop_notice_fd()});
}

} // namespace ventorelle

std::string run_cli_tool(const std::vector<std::string> &args) {
    using ventorelle::Processor;
    using ventorelle::tool_option;
    const bool install =
        args.size() >= 2 &&
        (args[0] == tool_option(Processor::mcu) || args[0] == tool_option(Processor::dsp)) &&
        args[1] == "-u";
    return ventorelle::run_device_tool(args, install ? ventorelle::ToolRun::install
                                                     : ventorelle::ToolRun::query)
        .reply;
}
