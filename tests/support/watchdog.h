// Bounds a call that must not block (opening a FIFO, reading an endless
// device): if it does, SIGALRM ends the test process, which then fails
// visibly instead of hanging until the CTest timeout.
#pragma once

#include <unistd.h>

namespace ventorelle::test {

class Watchdog {
  public:
    explicit Watchdog(unsigned seconds = 10) { ::alarm(seconds); }
    ~Watchdog() { ::alarm(0); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
};

} // namespace ventorelle::test
