// Taking over from the earlier daemon that the lock file names.
#pragma once

namespace ventorelle {

// How often, 100 ms apart, a start asks an earlier daemon to stop before it
// goes on without waiting longer.
inline constexpr int kTakeOverAttempts = 150;

// Asks the earlier daemon named in the lock file to stop in order (SIGUSR1)
// and waits until it has ended. Only a process called `name` is signalled,
// and the wait is bounded, so a stale lock file naming another program never
// makes a start hang or signal a stranger. Returns the number of signals sent.
int take_over_from_lock(const char *lock_path, const char *name = "Ventorelle",
                        int attempts = kTakeOverAttempts);

} // namespace ventorelle
