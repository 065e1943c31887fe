// The debug log: in debug mode the daemon's standard error, kept in the work
// folder and emptied once it reaches its limit. AppData_freopen and
// AppData_wr_to_logfile (app_data.h) open and keep it.
#pragma once

namespace ventorelle {

// Debug log size at which a tick empties it (128 MiB).
inline constexpr long kDebugLogLimit = 0x8000000;

// In the foreground the log stays on the standard error that the service
// manager handed over: AppData_freopen and AppData_wr_to_logfile then leave
// it alone. Set once before the worker threads start.
void keep_log_on_stderr(bool on);

} // namespace ventorelle
