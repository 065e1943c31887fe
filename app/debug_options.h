// Debug options of the command line and the log classes they select.
#pragma once

namespace ventorelle {

inline constexpr int kDebugLevelBasic = 1025;  // -d:     errors, user lines
inline constexpr int kDebugLevelMedium = 1031; // -dmid:  + warnings, notices
inline constexpr int kDebugLevelFull = 1039;   // -dfull: + info

// Errors only (LLL_ERR): the least that the foreground logs, since the
// service manager's journal is then the only log.
inline constexpr int kDebugLevelErrorsOnly = 1;

// The debug level chosen by the arguments; 0 when none selects one. A later
// option that matches overrides an earlier one, as lws_cmdline_option finds
// them.
int debug_level_from_args(int argc, const char **argv);

} // namespace ventorelle
