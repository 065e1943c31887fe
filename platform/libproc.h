// Process information calls that the agent uses on macOS (libproc), provided
// on other systems by our own implementation over /proc. Only what the
// single-instance step needs is offered; the record is our own layout, sized
// like the one the agent expects to be filled in full.
#pragma once

#ifdef __APPLE__
#include <libproc.h>
#else

#include <sys/types.h>

#include <cstdint>

inline constexpr int PROC_ALL_PIDS = 1;
inline constexpr int PROC_PIDTBSDINFO = 3;
inline constexpr int kProcNameMax = 32;

struct proc_bsdinfo {
    std::uint32_t pbi_pid;
    std::uint32_t pbi_ppid;
    std::uint32_t pbi_uid;
    std::uint32_t pbi_gid;
    char pbi_comm[16];           // short command name, as the kernel keeps it
    char pbi_name[kProcNameMax]; // process name, up to 32 characters
    std::uint64_t pbi_start_tvsec;
    std::uint8_t reserved[64];
};
static_assert(sizeof(proc_bsdinfo) == 136, "callers check for a full 136-byte fill");

// Fills buffer with up to buffersize / sizeof(int) process ids; returns how
// many were written, or -1 when the process list cannot be read.
int proc_listallpids(void *buffer, int buffersize);

// flavor PROC_PIDTBSDINFO, arg 0: fills a proc_bsdinfo. Returns the number of
// bytes filled (sizeof(proc_bsdinfo) when complete), or 0 with errno set; a
// process of another PID namespace (a container of its own) is not described.
int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void *buffer, int buffersize);

// Asks the process to end with SIGTERM; stores the signal sent in *sig.
// Returns 0, or the error number when the signal could not be sent.
int proc_terminate(pid_t pid, int *sig);

#endif
