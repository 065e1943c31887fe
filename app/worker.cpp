#include "app/worker.h"

#include "app/signals.h"

#include <csignal>

int run_workers() {
    // Block the stop signals so that none can slip in between the test of
    // the flag and the wait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGUSR1);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &stop, &previous);
    std::signal(SIGINT, sigint_handler);
    std::signal(SIGUSR1, sigusr1_handler);
    while (!interrupted) {
        sigsuspend(&previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return 0;
}
