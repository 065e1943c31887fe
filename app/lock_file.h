// Reading the lock file, which names the running agent by its process id:
// the start reads it to take over, --status to say whether the agent runs.
#pragma once

#include <string>

namespace ventorelle {

// Who reads the lock file. A start takes over only from its own user's
// agent, so it reads only a lock file that it could have written itself (a
// regular file of its user in a folder that others cannot change). A
// question may read another user's (root asking about the service's agent).
// Neither follows a link or waits on a FIFO.
enum class LockReader { start, question };

// At most this many bytes of the lock file are read: a process id has ten
// digits at most.
inline constexpr int kLockFileBytes = 10;

struct LockFileRead {
    int error = 0; // errno when the file could not be opened or read, else 0
    int pid = 0;   // the process id at its start, as atoi reads it, or 0
};

// The process id that the lock file at `path` names. A pid that is not
// positive or does not fit an int counts as none.
LockFileRead read_lock_file(const std::string &path, LockReader reader);

} // namespace ventorelle
