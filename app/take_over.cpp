#include "app/take_over.h"

#include "app/lock_file.h"
#include "app/single_instance.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

namespace ventorelle {
namespace {

// How long a start waits for an earlier daemon to finish its orderly stop,
// and how often it asks again meanwhile.
constexpr std::chrono::milliseconds kTakeOverPause{100};

void pause_between_attempts() {
    timespec ts{0, static_cast<long>(std::chrono::nanoseconds(kTakeOverPause).count())};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

int take_over_from_lock(const char *lock_path, const char *name, int attempts) {
    int signalled = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int pid = read_lock_file(lock_path, LockReader::start).pid;
        if (pid <= 0 || pid == ::getpid() || !process_has_name(pid, name)) {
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

} // namespace ventorelle
