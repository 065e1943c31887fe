#include "device/tool_runner.h"

#include "state/paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

extern char **environ;

namespace {

using ventorelle::kToolFailedReply;
using ventorelle::kToolReplyLimit;

// Closes a descriptor once, whichever way the runner leaves.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

  private:
    int fd_;
};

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

// The child's standard output becomes the pipe; standard input and error are
// inherited; every other descriptor of the agent (sockets, lock file, logs)
// is closed in the child whether or not it was opened close-on-exec.
bool prepare(SpawnActions &actions, SpawnAttr &attr, int out_fd) {
    actions.check(posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO));
#if defined(__APPLE__)
    attr.check(posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_CLOEXEC_DEFAULT));
    for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1) {
            actions.check(posix_spawn_file_actions_addinherit_np(actions.get(), fd));
        }
    }
#elif defined(__GLIBC__)
    actions.check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
#else
#error "no way to keep the agent's descriptors from the device tool on this platform"
#endif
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

std::string fold_reply(std::string reply) {
    if (reply == ventorelle::kToolTimedOutText || reply == ventorelle::kToolIoErrorText ||
        reply.size() >= kToolReplyLimit) {
        return std::string(kToolFailedReply);
    }
    return reply;
}

} // namespace

std::string run_cli_tool(const std::vector<std::string> &args) {
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(ventorelle::device_tool_path());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(owned.size() + 1);
    for (std::string &arg : owned) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    if (!make_pipe(fds)) {
        return start_failed();
    }
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    SpawnActions actions;
    SpawnAttr attr;
    if (!prepare(actions, attr, write_end.get())) {
        return start_failed();
    }
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ);
    write_end.reset();
    if (error != 0) {
        return is_start_failure(error) ? start_failed() : std::string();
    }

    // Only the first kToolReplyLimit bytes can matter; the rest is read and
    // dropped so that the tool never blocks on a full pipe.
    std::string reply;
    reply.reserve(kToolReplyLimit);
    std::array<char, 16384> chunk;
    for (;;) {
        const ssize_t n = ::read(read_end.get(), chunk.data(), chunk.size());
        if (n > 0) {
            const std::size_t room = kToolReplyLimit - reply.size();
            reply.append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    read_end.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fold_reply(std::move(reply));
}
