#include "app/daemonize.h"

#include "app/single_instance.h"
#include "state/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char *kAgentName = "Ventorelle";
constexpr unsigned kConfirmSeconds = 2;
constexpr mode_t kLockFileMode = 0640;
// How long a start waits for an earlier daemon to finish its orderly stop,
// and how often it asks again meanwhile.
constexpr long kTakeOverPauseNs = 100L * 1000 * 1000;
constexpr int kTakeOverAttempts = 150;

// The closing handler may run at any moment, so the lock path lives in
// storage that needs no release and the handler only uses unlink and kill.
char lock_path_copy[4096];
volatile std::sig_atomic_t lock_path_held = 0;
volatile pid_t daemon_pid = 0;

extern "C" void launcher_handler(int sig) {
    if (sig == SIGUSR1) {
        const int saved = errno;
        int fd =
            ventorelle::open_work_file(lock_path_copy, O_RDWR | O_CREAT | O_TRUNC, kLockFileMode);
        if (fd < 0) {
            std::fprintf(stderr, "unable to create lock file %s, code=%d (%s)\n", lock_path_copy,
                         errno, std::strerror(errno));
        } else {
            char text[16];
            int len = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(daemon_pid));
            if (::write(fd, text, static_cast<std::size_t>(len)) != len) {
                std::fprintf(stderr, "unable to write pid to lock file %s, code=%d (%s)\n",
                             lock_path_copy, errno, std::strerror(errno));
            }
            ::close(fd);
        }
        errno = saved;
    }
    // SIGCHLD (the daemon ended first) and SIGALRM (no confirmation in time)
    // leave the lock file alone.
    ::_exit(0);
}

extern "C" void closing_handler(int) {
    if (::getpid() == daemon_pid && lock_path_held) {
        ::unlink(lock_path_copy);
        lock_path_held = 0;
    }
    ::kill(::getpid(), SIGKILL);
}

// The process id at the start of the lock file, as atoi reads it, or 0.
int read_lock_pid(const char *lock_path) {
    int fd = ventorelle::open_work_file(lock_path, O_RDONLY, 0);
    if (fd < 0) {
        return 0;
    }
    char bytes[11] = {};
    ssize_t got = ::read(fd, bytes, 10);
    ::close(fd);
    if (got <= 0) {
        return 0;
    }
    bytes[got] = '\0';
    return std::atoi(bytes);
}

void pause_between_attempts() {
    timespec ts{0, kTakeOverPauseNs};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

[[noreturn]] void run_launcher(const sigset_t &waiting_mask) {
    ::alarm(kConfirmSeconds);
    // The three signals are blocked until here, so a confirmation that came
    // early is delivered as soon as the wait begins.
    for (;;) {
        ::sigsuspend(&waiting_mask);
    }
}

void become_daemon(pid_t launcher) {
    daemon_pid = ::getpid();
    // The end of each device tool run must not reach the launcher's handler.
    set_handler(SIGCHLD, SIG_DFL);
    set_handler(SIGTSTP, SIG_IGN);
    set_handler(SIGTTOU, SIG_IGN);
    set_handler(SIGTTIN, SIG_IGN);
    set_handler(SIGHUP, SIG_IGN);
    ::umask(0);
    if (::setsid() < 0) {
        std::fprintf(stderr, "unable to create a new session, code %d (%s)", errno,
                     std::strerror(errno));
        std::exit(2);
    }
    if (::chdir("/tmp") < 0) {
        std::fprintf(stderr, "unable to change directory to %s, code %d (%s)", "/tmp", errno,
                     std::strerror(errno));
        std::exit(3);
    }
    if (std::freopen("/dev/null", "r", stdin) == nullptr) {
        std::fprintf(stderr, "unable to freopen() stdin, code %d (%s)", errno,
                     std::strerror(errno));
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::fprintf(stderr, "unable to freopen() stdout, code %d (%s)", errno,
                     std::strerror(errno));
    }
    if (std::freopen("/dev/null", "w", stderr) == nullptr) {
        std::fprintf(stderr, "unable to freopen() stderr, code %d (%s)", errno,
                     std::strerror(errno));
    }
    ::kill(launcher, SIGUSR1);
    set_handler(SIGTERM, closing_handler);
}

} // namespace

int take_over_from_lock(const char *lock_path) {
    int signalled = 0;
    for (int attempt = 0; attempt < kTakeOverAttempts; ++attempt) {
        const int pid = read_lock_pid(lock_path);
        if (pid <= 0 || pid == ::getpid() || !process_has_name(pid, kAgentName)) {
            break;
        }
        if (::kill(pid, SIGUSR1) != 0) {
            break;
        }
        ++signalled;
        pause_between_attempts();
    }
    return signalled;
}

int daemonize(const char *lock_path) {
    take_over_from_lock(lock_path);

    const std::size_t len = lock_path != nullptr ? std::strlen(lock_path) : sizeof lock_path_copy;
    if (len >= sizeof lock_path_copy) {
        std::fprintf(stderr, "Out of mem in lws_daemonize\n");
        return 1;
    }
    std::memcpy(lock_path_copy, lock_path, len + 1);
    lock_path_held = 1;

    sigset_t launcher_signals;
    sigemptyset(&launcher_signals);
    sigaddset(&launcher_signals, SIGCHLD);
    sigaddset(&launcher_signals, SIGUSR1);
    sigaddset(&launcher_signals, SIGALRM);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &launcher_signals, &previous);
    set_handler(SIGCHLD, launcher_handler);
    set_handler(SIGUSR1, launcher_handler);
    set_handler(SIGALRM, launcher_handler);

    const pid_t launcher = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "unable to fork daemon, code=%d (%s)", errno, std::strerror(errno));
        std::exit(9);
    }
    if (child > 0) {
        daemon_pid = child;
        sigset_t waiting = previous;
        sigdelset(&waiting, SIGCHLD);
        sigdelset(&waiting, SIGUSR1);
        sigdelset(&waiting, SIGALRM);
        run_launcher(waiting);
    }

    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    become_daemon(launcher);
    return 0;
}
