// Opening files inside the work folder.
//
// The work folder lies in a shared, world-writable /tmp. A file is only
// opened when its folder is a real folder (not a symbolic link) owned by the
// agent's user or by root and writable by no one else, and the file itself is
// opened without following a symbolic link and without blocking, then kept
// only when it is a regular file of the agent's user. So another user can
// neither redirect the agent's writes nor plant a file that the agent takes
// for its own, and a FIFO planted at a file's name cannot hang the agent.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

namespace ventorelle {

// Why a folder, as lstat() describes it, may not hold the agent's files, or
// nullptr when it may. Async-signal-safe.
const char *folder_distrust(const struct stat &st);

// The folder `dir` opened for use with the *at() calls, or -1 with errno set
// (EPERM when a stranger could have swapped, planted or written into it).
int open_trusted_dir(const char *dir);

// errno for what stands at a file's name (as lstat() describes it) when the
// agent may not take it for its own file, or 0.
int file_distrust(const struct stat &st);

// open(2)-style: returns a descriptor or -1 with errno set: ELOOP for a
// planted link, EPERM for a folder that others can change or a file of
// another user, EISDIR or EINVAL for a file that is not a regular one.
// O_NOFOLLOW and O_CLOEXEC are always added; O_TRUNC is applied only once
// the file has passed the checks. A file opened for writing is given `mode`
// whatever the umask and whatever mode it had.
int open_work_file(const char *path, int flags, mode_t mode);

// The same for a file `name` in folder `dir`, using only system calls, so
// that a signal handler may call it.
int open_in_trusted_dir(const char *dir, const char *name, int flags, mode_t mode);

// fopen(3)-style for the modes "r", "rb", "w", "wb", "wb+", "a", "ab", "ab+".
// Returns nullptr with errno set on failure.
FILE *fopen_work_file(const char *path, const char *mode, mode_t mode_bits);

// Creates the folder and its missing parents, as "mkdir -p" does. Returns 0 or
// -1 with errno set.
int make_dirs(const char *path, mode_t mode);

} // namespace ventorelle
