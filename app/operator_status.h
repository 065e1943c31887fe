// What the operator sees of the agent: the record it publishes while it runs,
// and the two questions that read it back (--status, --history) without
// signalling, starting or changing anything.
#pragma once

#include <cstdio>

namespace ventorelle {

// --status exit statuses, as service managers' status commands use them.
inline constexpr int kStatusRunning = 0;
inline constexpr int kStatusStaleLock = 1;
inline constexpr int kStatusNotRunning = 3;
// The lock file exists but cannot be read.
inline constexpr int kStatusUnknown = 4;

// In the agent, once it holds the lock: names the server from the settings
// and keeps the status file and the firmware history from now on.
void start_operator_status();

// Ventorelle --status [--json]
int answer_status(bool json, std::FILE *out, std::FILE *err);

// Ventorelle --history [--json]; 0, or 1 when the history cannot be read.
int answer_history(bool json, std::FILE *out, std::FILE *err);

} // namespace ventorelle
