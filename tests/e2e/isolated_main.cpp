// Entry point of every end-to-end test program. The agent's single-instance
// step ends every process named Ventorelle that it can see, so each test
// program runs inside a PID namespace of its own, with its own /proc: its
// agents, and the competitors that the take-over tests start, can neither
// see nor end any other agent on the machine, nor be ended by one. Where the
// namespace is refused (no privilege), every test is skipped with the reason
// instead of running unisolated.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string refusal; // why the namespace could not be made, or empty

class RefusedIsolation : public ::testing::Environment {
  public:
    void SetUp() override { GTEST_SKIP() << refusal; }
};

std::string refused(const char *what) {
    return std::string("end-to-end tests need a private PID namespace with its own /proc "
                       "(root, unshare); skipped rather than run unisolated: ") +
           what + ": " + std::strerror(errno);
}

pid_t inner = -1;

extern "C" void forward_signal(int sig) {
    if (inner > 0) {
        ::kill(inner, SIGKILL);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Returns in the namespace's first process (its PID 1), which runs the tests;
// the process outside only waits for it and ends with its status. Returns in
// the original process, with `refusal` set, when no namespace can be made.
void enter_private_pid_namespace() {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        refusal = refused("unshare");
        return;
    }
    inner = ::fork();
    if (inner < 0) {
        refusal = refused("fork");
        return;
    }
    if (inner > 0) {
        // CTest's timeout ends this process; the namespace goes with it.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            ::signal(sig, forward_signal);
        }
        int status = 0;
        while (::waitpid(inner, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) {
            ::signal(WTERMSIG(status), SIG_DFL);
            ::raise(WTERMSIG(status));
        }
        std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    // When the waiting process is gone, so is this one, and with it every
    // process of the namespace.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::fprintf(stderr, "%s\n", refused("mount /proc").c_str());
        std::_Exit(1);
    }
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    enter_private_pid_namespace();
    if (!refusal.empty()) {
        ::testing::AddGlobalTestEnvironment(new RefusedIsolation);
    }
    return RUN_ALL_TESTS();
}
