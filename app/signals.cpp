/*
 * Both handlers do nothing but store one flag, which is async-signal-safe.
 */
#include "app/signals.h"

volatile std::sig_atomic_t interrupted = 0;

extern "C" void sigint_handler(int) {
    interrupted = 1;
}

extern "C" void sigusr1_handler(int) {
    interrupted = 1;
}
