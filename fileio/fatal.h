// The file helpers' one failure policy: report as perror does and end the
// process with status 1.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ventorelle {

[[noreturn]] inline void fatal_perror(const char *message) {
    std::perror(message);
    std::exit(1);
}

// For failures that happen with a file open: the file is closed first, but
// the message still names the error that caused the failure.
template <typename Close> [[noreturn]] void fatal_perror_after(Close &&close, const char *message) {
    const int saved = errno;
    close();
    errno = saved;
    fatal_perror(message);
}

} // namespace ventorelle
