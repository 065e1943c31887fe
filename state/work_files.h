// Opening files inside the work folder.
//
// The work folder lies in a shared, world-writable /tmp. A file is only
// opened when its folder is a real folder (not a symbolic link) owned by the
// agent's user or by root and not writable by others (unless sticky, as /tmp
// is), and the file itself is opened without following a symbolic link, so
// another user cannot redirect the agent's writes.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace ventorelle {

// open(2)-style: returns a descriptor or -1 with errno set (ELOOP for a
// planted link, EPERM for a folder owned by a stranger). O_NOFOLLOW and
// O_CLOEXEC are always added.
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
