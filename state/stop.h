// The process-wide stop flag, its two handlers, and the notice by which a stop cuts every wait
// of the agent short. It sits at the ground so that every layer can end its
// waits on a stop without reaching up to the signal handlers that set it.
#pragma once

#include <atomic>
#include <chrono>

// 0 at start; set to 1 by sigint_handler and sigusr1_handler, never cleared. Read by
// the main and sync threads; a lock-free atomic is safe to store from a
// signal handler and to read from any thread.
extern std::atomic<int> interrupted;
static_assert(std::atomic<int>::is_always_lock_free);

// The orderly-stop handlers for SIGINT and SIGUSR1: they only store 1 in
// `interrupted`; the main thread sees it and announces the stop.
extern "C" void sigint_handler(int sig);
extern "C" void sigusr1_handler(int sig);

namespace ventorelle {

// A descriptor that turns readable, and stays so, once announce_stop() has
// run. A wait other than the network service polls it beside what it waits
// for, so that a stop ends the wait at once instead of at its time limit.
int stop_notice_fd();

// Makes stop_notice_fd() readable. The main thread calls it once it has seen
// `interrupted`; the handlers themselves only store the flag.
void announce_stop();

// Waits for `pause`, or less when a stop is announced meanwhile (or `fd`,
// when given, turns readable first). Returns true when the wait ended early.
bool pause_unless_stopped(std::chrono::milliseconds pause, int fd = -1);

} // namespace ventorelle
