// The long options of the command line. Questions (--version, --help,
// --check-settings) are answered by the started process alone and never
// disturb a running agent; --foreground keeps the agent in the started
// process for a service manager. Every other argument keeps its meaning:
// each one beginning with "-d" is a debug option, the rest are ignored.
#pragma once

#include <cstdio>
#include <string>

namespace ventorelle {

enum class CliMode {
    kDaemon,        // the classic start: launcher, fork, daemon
    kForeground,    // --foreground
    kVersion,       // --version
    kHelp,          // --help
    kCheckSettings, // --check-settings [FILE]
};

struct CliRequest {
    CliMode mode = CliMode::kDaemon;
    // --check-settings FILE; empty: the settings file the agent would read.
    std::string settings_file;

    bool is_question() const { return mode != CliMode::kDaemon && mode != CliMode::kForeground; }
};

// The first question among the arguments wins over --foreground, so that a
// question never starts an agent.
CliRequest parse_cli(int argc, const char *const *argv);

// Answers a question on `out` (and `err` for a settings error); returns the
// exit status: 0, or kBadSettingsStatus for a settings file that fails.
int answer_question(const CliRequest &request, std::FILE *out, std::FILE *err);

// The --help text.
std::string usage_text();

// The debug level of a start: the debug options', and in the foreground at
// least errors, since the service manager's journal is then the only log.
int debug_level_for(const CliRequest &request, int argc, const char *const *argv);

} // namespace ventorelle
