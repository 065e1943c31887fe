// The long options of the command line. Questions (--version, --help,
// --check-settings, --status, --history) are answered by the started process alone and never
// disturb a running agent; --foreground keeps the agent in the started
// process for a service manager. Every other argument keeps its meaning:
// each one beginning with "-d" is a debug option, the rest are ignored, each
// with a warning. An unknown option beginning with "--" is refused instead:
// a mistyped long option must not start an agent that ends the running one.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ventorelle {

struct SettingsReport;

// Exit status of a command line with an unknown long option.
inline constexpr int kUsageStatus = 2;

enum class CliMode {
    kDaemon,        // the classic start: launcher, fork, daemon
    kForeground,    // --foreground
    kVersion,       // --version
    kHelp,          // --help
    kCheckSettings, // --check-settings [FILE]
    kStatus,        // --status [--json]
    kHistory,       // --history [--json]
    kUsageError,    // an unknown option beginning with "--"
};

struct CliRequest {
    CliMode mode = CliMode::kDaemon;
    // --check-settings FILE; empty: the settings file the agent would read.
    std::string settings_file;
    // Arguments the agent does not know, in their order; they are ignored.
    std::vector<std::string> ignored;
    // kUsageError: the first unknown option beginning with "--".
    std::string unknown_option;
    // --json, which only --status and --history take.
    bool json = false;

    bool is_question() const { return mode != CliMode::kDaemon && mode != CliMode::kForeground; }
};

// The first question among the arguments wins over --foreground, so that a
// question never starts an agent.
CliRequest parse_cli(int argc, const char *const *argv);

// One line on `err` for each ignored argument, naming it.
void warn_ignored_arguments(const CliRequest &request, std::FILE *err);

// Answers a question on `out` (and `err` for a settings error or a usage
// error); returns the exit status: 0, kBadSettingsStatus for a settings file
// that fails, or kUsageStatus for an unknown long option.
int answer_question(const CliRequest &request, std::FILE *out, std::FILE *err);

// The --help text.
std::string usage_text();

// Logs what the settings check warned of through the network library's log,
// at error level, with the log classes of `debug_level`.
void log_settings_warnings(const SettingsReport &report, int debug_level);

// The debug level of a start: the debug options', and in the foreground at
// least errors, since the service manager's journal is then the only log.
int debug_level_for(const CliRequest &request, int argc, const char *const *argv);

} // namespace ventorelle
