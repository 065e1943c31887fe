// Turning the started process (the launcher) into the daemon, after taking
// over from an earlier daemon named in the lock file.
#pragma once

#include <string>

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

// How often, 100 ms apart, a start asks an earlier daemon to stop before it
// goes on without waiting longer.
inline constexpr int kTakeOverAttempts = 150;

// Asks the earlier daemon named in the lock file to stop in order (SIGUSR1)
// and waits until it has ended. Only a process called `name` is signalled,
// and the wait is bounded, so a stale lock file naming another program never
// makes a start hang or signal a stranger. Returns the number of signals sent.
int take_over_from_lock(const char *lock_path, const char *name = "Ventorelle",
                        int attempts = kTakeOverAttempts);

// Exit status of a start refused because others could change the work folder
// (EX_CANTCREAT).
inline constexpr int kUntrustedWorkDirStatus = 73;

// Makes the work folder when it is missing, then checks that no one but the
// agent's user (or root) can change it: a real folder, not a symbolic link,
// owned by the agent's user or root, writable by no one else; and that the
// agent's user can make its files there. Returns 0, or
// writes one line naming the folder and the reason to standard error and
// returns kUntrustedWorkDirStatus. A folder that cannot be made is not
// refused here: the start goes on and the agent's file writes fail.
int claim_work_folder(const std::string &dir);

} // namespace ventorelle
