#include "app/cli.h"

#include "app/debug_options.h"
#include "app/operator_status.h"
#include "net/settings/message_text.h"
#include "net/settings/settings.h"
#include "net/settings/settings_access.h"
#include "state/agent_log.h"
#include "state/app_data.h"
#include "state/paths.h"

#include <libwebsockets.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ventorelle {
namespace {

// The view refers to a string literal, so an entry stays valid for the whole run.
struct LongOption {
    std::string_view option;
    CliMode mode;
};

// Options that select a mode. --json is absent because it only modifies --status and --history;
// parse_cli handles it by itself.
constexpr LongOption kLongOptions[] = {
    {"--version", CliMode::kVersion},
    {"--help", CliMode::kHelp},
    {"--check-settings", CliMode::kCheckSettings},
    {"--status", CliMode::kStatus},
    {"--history", CliMode::kHistory},
    {"--foreground", CliMode::kForeground},
};

// Shared by the usage error, which prints it alone, and usage_text, which starts with it.
constexpr std::string_view kSynopsis = R"(Usage: Ventorelle [-d | -dmid | -dfull]
       Ventorelle --foreground [-d | -dmid | -dfull]
       Ventorelle --check-settings [FILE]
       Ventorelle --status [--json] | --history [--json]
       Ventorelle --version | --help
)";

// Matches whole arguments only: "--status" is found, while "--stat" and "--status=1" give nullptr
// and end up as unknown options in parse_cli.
const LongOption *long_option(std::string_view arg) {
    for (const LongOption &o : kLongOptions) {
        if (arg == o.option) {
            return &o;
        }
    }
    return nullptr;
}

// The service's user, whose access a check as root tries; the environment
// may name another, and an empty name leaves the check out.
std::string service_user_name() {
    const char *name = std::getenv("VENTORELLE_SERVICE_USER");
    return name != nullptr ? name : std::string(kDefaultServiceUser);
}

int check_settings(const std::string &path, std::FILE *out, std::FILE *err) {
    SettingsError error;
    SettingsReport report;
    const auto settings = load_net_settings(path, error, &report);
    if (!settings) {
        // The same line that a start refused for these settings shows.
        std::fprintf(err, "Ventorelle: %s\n", error.message.c_str());
        return kBadSettingsStatus;
    }
    // Root reads every file; the service reads them as its own user.
    std::string checked_as;
    if (::geteuid() == 0) {
        if (const auto user = find_service_user(service_user_name())) {
            if (const std::string problem = check_readable_as(*user, report.files);
                !problem.empty()) {
                std::fprintf(err, "Ventorelle: %s\n", problem.c_str());
                return kBadSettingsStatus;
            }
            checked_as = " (readable by user " + user->name + ")";
        }
    }
    for (const std::string &warning : report.warnings) {
        std::fprintf(err, "Ventorelle: warning: %s\n", warning.c_str());
    }
    std::fprintf(out, "settings OK: %s%s\n", path.c_str(), checked_as.c_str());
    // The proxy this environment gives, never its user or pass; the
    // service's environment may differ. A file that says none says it.
    if (settings->proxy.address ||
        (!settings->proxy.from.empty() && settings->proxy.from != "setting")) {
        std::fprintf(out, "proxy: %s\n", proxy_in_use_text(settings->proxy).c_str());
    }
    return 0;
}

} // namespace

// Works in one pass, then settles --json and unknown options once the final mode is known. For
// example, "--foreground --status --json" goes from kDaemon to kForeground to kStatus with json
// set, and "--status --foreground" stays at kStatus.
CliRequest parse_cli(int argc, const char *const *argv) {
    CliRequest request;
    // Starts after the program name and also stops at a null entry, so an argc that is too large
    // does no harm.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view arg = argv[i];
        if (const LongOption *o = long_option(arg)) {
            // Taken before the mode changes below, because the file handling further down must
            // still know whether this option was the one that decided.
            const bool first_question = !request.is_question();
            if (o->mode == CliMode::kForeground) {
                // Replaces only the default mode; a question seen earlier keeps its place.
                if (request.mode == CliMode::kDaemon) {
                    request.mode = CliMode::kForeground;
                }
            } else if (first_question) {
                request.mode = o->mode;
            }
            // The next argument is the file unless it begins with '-'. In "--check-settings -d" no
            // file is taken and "-d" is parsed on the next round; a file name with a leading dash
            // has to be written as "./-name".
            const bool has_file = o->mode == CliMode::kCheckSettings && i + 1 < argc &&
                                  argv[i + 1] != nullptr && argv[i + 1][0] != '-';
            if (has_file) {
                if (first_question) {
                    request.settings_file = argv[i + 1];
                }
                // Skips the file name even when an earlier question won: in "--version
                // --check-settings a.conf" the name is neither stored nor reported as an ignored
                // argument.
                ++i;
            }
        } else if (arg == "--json") {
            // Only noted here, since --json may come before the --status or --history it belongs
            // to.
            request.json = true;
        } else if (arg.starts_with("--")) {
            // The first unknown option is the one reported; later ones are dropped. A bare "--"
            // lands here too, while "-x" goes to the ignored arguments.
            if (request.unknown_option.empty()) {
                request.unknown_option = arg;
            }
        } else if (!arg.starts_with("-d")) {
            // Every argument that begins with "-d" is a debug option.
            request.ignored.emplace_back(arg);
        }
    }
    // Alone, --json would start an agent that ends the running one.
    if (request.json && request.unknown_option.empty() && request.mode != CliMode::kStatus &&
        request.mode != CliMode::kHistory) {
        // "--json --version" is refused this way, with --json named as the culprit. A really
        // unknown option keeps its own name because of the empty() test above.
        request.unknown_option = "--json";
    }
    // Overrides a question as well: "--help --bogus" is a usage error. is_question() is true for
    // kUsageError, so main answers it and never reaches the start.
    if (!request.unknown_option.empty()) {
        request.mode = CliMode::kUsageError;
    }
    return request;
}

void warn_ignored_arguments(const CliRequest &request, std::FILE *err) {
    // The usage error already explains the refusal, and nothing goes on that the ignored arguments
    // could have affected.
    if (request.mode == CliMode::kUsageError) {
        return;
    }
    for (const std::string &arg : request.ignored) {
        std::fprintf(err, "Ventorelle: ignoring unknown argument %s (see --help)\n",
                     quoted_text(arg).c_str());
    }
}

// Meant for requests where is_question() is true; the two start modes fall through to 0 without
// output.
int answer_question(const CliRequest &request, std::FILE *out, std::FILE *err) {
    switch (request.mode) {
    case CliMode::kVersion:
        std::fprintf(out, "Ventorelle %u.%u.%u.%u\n", SW_VERSION[0], SW_VERSION[1], SW_VERSION[2],
                     SW_VERSION[3]);
        return 0;
    case CliMode::kHelp:
        std::fputs(usage_text().c_str(), out);
        return 0;
    case CliMode::kCheckSettings:
        // Without FILE this is the path main loads at a start, so the check covers what the agent
        // would use.
        return check_settings(
            request.settings_file.empty() ? settings_path() : request.settings_file, out, err);
    case CliMode::kStatus:
        return answer_status(request.json, out, err);
    case CliMode::kHistory:
        return answer_history(request.json, out, err);
    case CliMode::kUsageError:
        // A string_view need not end in a null character, so the synopsis is printed by length,
        // and "%.*s" takes that length as an int.
        std::fprintf(err, "Ventorelle: unknown option %s (see --help)\n%.*s",
                     quoted_text(request.unknown_option).c_str(),
                     static_cast<int>(kSynopsis.size()), kSynopsis.data());
        return kUsageStatus;
    // Named instead of covered by a default, so that a compiler warning for unhandled enum values
    // can point out a new mode.
    case CliMode::kDaemon:
    case CliMode::kForeground:
        break;
    }
    return 0;
}

std::string usage_text() {
    std::string text(kSynopsis);
    text += R"(
Links one USB audio interface of the zr5 family to the sync server. A start
ends every other running Ventorelle, takes over from the one that the lock
file names, and, without --foreground, turns into a daemon and returns.

Options:
  -d                 debug log of errors and progress lines
  -dmid              ... and warnings and notices
  -dfull             ... and the network library's info lines
                     (every argument that begins with -d counts as -d;
                     other arguments are ignored, each with a warning;
                     an unknown option that begins with -- is refused
                     with exit status 2, and nothing is started)
  --foreground       stay in the started process, for a service manager
                     (systemd, launchd): no fork; the lock file holds this
                     process's id; the log goes to standard error (errors at
                     least) instead of the debug log file
  --check-settings [FILE]
                     read the settings file (default below) with every check,
                     client certificate and key included; print
                     "settings OK: FILE" or the error line. As root it
                     also opens each file as the service's user
                     (ventorelle, if that user exists) and says so
  --status [--json]  whether the agent runs, and its device, link, server
                     and last firmware download and install, as lines or
                     as one JSON object. Exit status 0 running, 1 stale
                     lock file (the agent is gone), 3 not running, 4 the
                     lock file cannot be read
  --history [--json] the firmware downloads and installs recorded, newest
                     last, as lines or as a JSON array
  --version          print the version
  --help             print this text
The last five only answer: they never touch a running agent, and they write
nothing to the work folder, the lock file or the state folder.

Signals:
  SIGINT, SIGUSR1    stop in order (exit status 0); a newer start sends
                     SIGUSR1 to take over
  SIGTERM            end at once, removing the lock file

Files:
  WORK/.Ventorelle-lock          lock file: the running agent's process id
  WORK/Ventorelle_UserData.json  status: serial number, USB and link state
  WORK/Ventorelle_Version.json   status: agent and firmware versions
  WORK/Ventorelle_Debug.log      debug log (with -d, -dmid or -dfull)
  WORK/temp.bin                  firmware file being installed
  WORK/Ventorelle_Status.json    the agent's record that --status reads
  STATE/history.jsonl            firmware history (newest 1,000 entries)
)";
    text += "  where WORK is " + std::string(kDefaultWorkDir) + "\n";
    text += "  where STATE is " + std::string(kDefaultStateDir) + "\n";
    text += "  settings file: " + std::string(VENTORELLE_DEFAULT_SETTINGS_PATH) + "\n";
    text += "  device tool:   " + std::string(kDefaultDeviceTool) + "\n";
    text += R"(
Environment:
  VENTORELLE_SETTINGS     settings file instead of the default
  VENTORELLE_WORK_DIR     work folder instead of the default
  VENTORELLE_DEVICE_TOOL  device tool instead of the default
  VENTORELLE_STATE_DIR    state folder (firmware history) instead of the
                          default
  VENTORELLE_SERVICE_USER the user whose access --check-settings tries as
                          root instead of ventorelle (empty: none)
  SSL_CERT_FILE           trust store (PEM bundle) for the servers'
                          certificates instead of the system's
  https_proxy, HTTPS_PROXY
                          HTTP proxy of the link and the download when the
                          settings file has no proxy line
  no_proxy, NO_PROXY      hosts that go without that proxy

Exit statuses:
  0   orderly stop; the launcher once the daemon has started; a question
      answered; --status: the agent runs
  1   a fatal file failure (firmware buffer or temp firmware file);
      --status: stale lock file; --history: the history cannot be read
  2   the daemon could not start a new session; or an unknown option that
      begins with -- (nothing was started or signalled)
  3   the daemon could not change its working folder to /tmp; --status:
      no agent runs
  4   --status: the lock file cannot be read
  9   the daemon could not be forked
  10  the daemon could not be set up ("Failed to daemonize")
  73  the work folder is not safe or not usable: not a real folder, not
      owned by this user or root, writable by others, or not writable by
      this user
  78  the settings file is missing or wrong (one line says where and why)
)";
    return text;
}

void log_settings_warnings(const SettingsReport &report, int debug_level) {
    // The same level as the sync thread sets later: in the foreground the
    // journal gets the lines, and the terminal of a start by hand with a
    // debug option.
    set_agent_log_level(debug_level);
    // Not through the library's log, which cuts a line at 256 bytes: a
    // warning names two paths, its dates and the clock.
    for (const std::string &warning : report.warnings) {
        log_at_default_level(LLL_ERR, warning);
    }
}

// Only a foreground start with no debug option is raised: "--foreground" gives 1, "--foreground
// -dmid" gives 1031, and a plain daemon start keeps 0.
int debug_level_for(const CliRequest &request, int argc, const char *const *argv) {
    // The cast only fits the parameter type of the library's option search; the arguments are not
    // modified.
    const int level = debug_level_from_args(argc, const_cast<const char **>(argv));
    if (request.mode == CliMode::kForeground && level == 0) {
        return kDebugLevelErrorsOnly;
    }
    return level;
}

} // namespace ventorelle
