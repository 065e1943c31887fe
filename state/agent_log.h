// The agent's log: the levels the debug options choose, the filter every
// line passes (secrets blanked, the journal's priority prefix), and the
// default-level lines. Every layer logs through the library's leveled log;
// this is where its output is set up.
#pragma once

#include <string>
#include <vector>

namespace ventorelle {

// The debug options' log classes (LLL_ERR | LLL_USER and up).
inline constexpr int kDebugLevelBasic = 1025;  // -d:     errors, user lines
inline constexpr int kDebugLevelMedium = 1031; // -dmid:  + warnings, notices
inline constexpr int kDebugLevelFull = 1039;   // -dfull: + info

// Errors only (LLL_ERR): the least that the foreground logs, since the
// service manager's journal is then the only log.
inline constexpr int kDebugLevelErrorsOnly = 1;

// Texts that no log line may show; each is written as "***" wherever it
// appears. Set before any thread logs (the settings are installed before
// the worker threads start), read by every thread afterwards.
void set_log_secrets(std::vector<std::string> secrets);

// Hands the debug level to the library's log. Every line passes a filter
// that blanks the secrets, which the library's own request lines may carry.
// When standard error is the journal's stream, each line starts with its
// priority ("<3>" for an error).
void set_agent_log_level(int level);

// Writes `line` whenever the log holds errors (the default level), marked
// with its own level: a link that came up is news, not an error.
void log_at_default_level(int level, const std::string &line);

} // namespace ventorelle
