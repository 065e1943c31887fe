// The process-wide stop flag and the two handlers that set it.
#pragma once

#include <csignal>

// 0 at start; set to 1 by sigint_handler and sigusr1_handler, never cleared.
extern volatile std::sig_atomic_t interrupted;

extern "C" void sigint_handler(int sig);
extern "C" void sigusr1_handler(int sig);
