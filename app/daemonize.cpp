#include "app/daemonize.h"

#include "app/take_over.h"
#include "state/debug_log.h"
#include "state/stop.h"
#include "state/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ventorelle {
namespace {

constexpr std::chrono::seconds kConfirmWait{2};
constexpr mode_t kLockFileMode = 0640;

// The handlers may run at any moment (in the daemon the launcher's handler
// stays in force until the sync thread starts), so what they need is kept in
// storage that needs no release and they use only async-signal-safe calls.
char lock_path_copy[4096];
char lock_dir[4096];
char lock_name[256];
volatile std::sig_atomic_t lock_path_held = 0;
volatile pid_t daemon_pid = 0;

// A line assembled without stdio or allocation.
class SafeLine {
  public:
    SafeLine &text(const char *s) {
        while (s != nullptr && *s != '\0' && len_ < sizeof buf_) {
            buf_[len_++] = *s++;
        }
        return *this;
    }
    SafeLine &number(long v) {
        char digits[24];
        std::size_t n = 0;
        const bool negative = v < 0;
        unsigned long u =
            negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0 && n < sizeof digits);
        if (negative) {
            text("-");
        }
        while (n > 0 && len_ < sizeof buf_) {
            buf_[len_++] = digits[--n];
        }
        return *this;
    }
    const char *data() const { return buf_; }
    std::size_t size() const { return len_; }
    void write_to(int fd) const { [[maybe_unused]] auto r = ::write(fd, buf_, len_); }

  private:
    char buf_[sizeof lock_path_copy + 256];
    std::size_t len_ = 0;
};

const char *error_text(int e) {
#if defined(__GLIBC__)
    const char *t = strerrordesc_np(e);
    return t != nullptr ? t : "Unknown error";
#else
    return std::strerror(e);
#endif
}

void report(const char *what, int e) {
    SafeLine()
        .text(what)
        .text(lock_path_copy)
        .text(", code=")
        .number(e)
        .text(" (")
        .text(error_text(e))
        .text(")\n")
        .write_to(STDERR_FILENO);
}

// Records the daemon's id in the lock file; async-signal-safe.
void write_lock_pid() {
    int fd = ventorelle::open_in_trusted_dir(lock_dir, lock_name, O_RDWR | O_CREAT | O_TRUNC,
                                             kLockFileMode);
    if (fd < 0) {
        report("unable to create lock file ", errno);
        return;
    }
    SafeLine pid;
    pid.number(static_cast<long>(daemon_pid));
    if (::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        report("unable to write pid to lock file ", errno);
    }
    ::close(fd);
}

extern "C" void launcher_handler(int sig) {
    if (sig == SIGUSR1) {
        write_lock_pid();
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

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

[[noreturn]] void run_launcher(const sigset_t &waiting_mask) {
    ::alarm(static_cast<unsigned>(kConfirmWait.count()));
    // The three signals are blocked until here, so a confirmation that came
    // early is delivered as soon as the wait begins.
    for (;;) {
        ::sigsuspend(&waiting_mask);
    }
}

void set_daemon_dispositions() {
    // The end of each device tool run must not reach the launcher's handler.
    set_handler(SIGCHLD, SIG_DFL);
    set_handler(SIGTSTP, SIG_IGN);
    set_handler(SIGTTOU, SIG_IGN);
    set_handler(SIGTTIN, SIG_IGN);
    set_handler(SIGHUP, SIG_IGN);
    ::umask(0);
}

void enter_working_folder() {
    if (::chdir("/tmp") < 0) {
        std::fprintf(stderr, "unable to change directory to %s, code %d (%s)", "/tmp", errno,
                     std::strerror(errno));
        std::exit(3);
    }
}

void detach_stdin() {
    if (std::freopen("/dev/null", "r", stdin) == nullptr) {
        std::fprintf(stderr, "unable to freopen() stdin, code %d (%s)", errno,
                     std::strerror(errno));
    }
}

// Keeps the lock path where the signal handlers find it; false when it does
// not fit.
bool keep_lock_path(const char *lock_path) {
    const std::size_t len = lock_path != nullptr ? std::strlen(lock_path) : sizeof lock_path_copy;
    if (len >= sizeof lock_path_copy) {
        std::fprintf(stderr, "Out of mem in lws_daemonize\n");
        return false;
    }
    std::memcpy(lock_path_copy, lock_path, len + 1);
    const char *slash = std::strrchr(lock_path_copy, '/');
    const std::size_t dir_len =
        slash == nullptr ? 0 : static_cast<std::size_t>(slash - lock_path_copy);
    const char *name = slash == nullptr ? lock_path_copy : slash + 1;
    if (std::strlen(name) >= sizeof lock_name) {
        std::fprintf(stderr, "Out of mem in lws_daemonize\n");
        return false;
    }
    if (slash == nullptr) {
        std::strcpy(lock_dir, ".");
    } else if (dir_len == 0) {
        std::strcpy(lock_dir, "/");
    } else {
        std::memcpy(lock_dir, lock_path_copy, dir_len);
        lock_dir[dir_len] = '\0';
    }
    std::strcpy(lock_name, name);
    lock_path_held = 1;
    return true;
}

void become_daemon(pid_t launcher) {
    set_daemon_dispositions();
    if (::setsid() < 0) {
        std::fprintf(stderr, "unable to create a new session, code %d (%s)", errno,
                     std::strerror(errno));
        std::exit(2);
    }
    enter_working_folder();
    detach_stdin();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::fprintf(stderr, "unable to freopen() stdout, code %d (%s)", errno,
                     std::strerror(errno));
    }
    if (std::freopen("/dev/null", "w", stderr) == nullptr) {
        std::fprintf(stderr, "unable to freopen() stderr, code %d (%s)", errno,
                     std::strerror(errno));
    }
    // A reopened standard error is fully buffered; the debug log that later
    // takes its descriptor must see each line as it is written.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    ::kill(launcher, SIGUSR1);
    set_handler(SIGTERM, closing_handler);
}

} // namespace

int stay_in_foreground(const char *lock_path) {
    take_over_from_lock(lock_path);
    if (!keep_lock_path(lock_path)) {
        return 1;
    }
    daemon_pid = ::getpid();
    // No launcher takes a stop asked for while the agent starts, so it ends
    // in order from the first moment, as a service manager expects.
    set_handler(SIGINT, sigint_handler);
    set_handler(SIGUSR1, sigusr1_handler);
    set_daemon_dispositions();
    enter_working_folder();
    detach_stdin();
    set_handler(SIGTERM, closing_handler);
    write_lock_pid();
    ventorelle::keep_log_on_stderr(true);
    return 0;
}

} // namespace ventorelle

int daemonize(const char *lock_path) {
    using namespace ventorelle;
    take_over_from_lock(lock_path);
    if (!keep_lock_path(lock_path)) {
        return 1;
    }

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

    // The launcher's handler may run in the daemon from here on: it must
    // find the daemon's own id.
    daemon_pid = ::getpid();
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    become_daemon(launcher);
    return 0;
}
