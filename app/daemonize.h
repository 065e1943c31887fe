// Turning the started process (the launcher) into the daemon, after taking
// over from an earlier daemon named in the lock file.
#pragma once

// Returns 0 in the daemon, non-zero when the lock path cannot be kept; never
// returns in the launcher, which ends with status 0 once the daemon has
// confirmed its start, has ended, or has not confirmed within 2 seconds.
int daemonize(const char *lock_path);

namespace ventorelle {

// The daemon's start without the launcher, for a service manager that
// supervises the process it started: the take-over, the daemon's signal
// dispositions, working folder and file-creation mask, this process's id in
// the lock file and the SIGTERM handler that removes it; no fork, no new
// session. SIGINT and SIGUSR1 stop it in order from here on, and the log
// stays on standard error. Returns 0, or non-zero when the lock path cannot
// be kept.
int stay_in_foreground(const char *lock_path);

} // namespace ventorelle
