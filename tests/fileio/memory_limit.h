// Running out of memory on purpose, inside a death-test child.
//
// Only where the system enforces a cap on the address space (Linux), and not
// under the address or thread sanitizer: they reserve address space of their
// own and stop the process on a failed allocation instead of returning null.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VENTORELLE_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VENTORELLE_SANITIZED_ALLOCATOR 1
#endif

namespace ventorelle::test {

#if defined(__linux__) && !defined(VENTORELLE_SANITIZED_ALLOCATOR)
inline constexpr bool kCanLimitMemory = true;
#else
inline constexpr bool kCanLimitMemory = false;
#endif

// Caps the address space at its present size: no new mapping can be made,
// so no large allocation can succeed; small ones may still come from what
// the heap holds already.
inline void cap_address_space() {
    unsigned long pages = 0;
    if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(statm);
    }
    if (pages == 0) {
        std::abort(); // the child must not go on with memory to spare
    }
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
        std::abort();
    }
}

// Keeps the allocations below observable, so none can be optimised away.
inline void *volatile allocation_sink = nullptr;

// Caps the address space and then uses up the heap, size class by size
// class, so that every later allocation fails.
inline void exhaust_memory() {
    cap_address_space();
    for (std::size_t size = 4096; size >= 8; size -= 8) {
        while (void *p = std::malloc(size)) {
            allocation_sink = p;
        }
    }
}

} // namespace ventorelle::test
