// How the command line chooses between a question, the foreground and the
// classic start, and the debug level each start gets. A question must win
// over everything, and the long options must leave the debug options alone.
// An unknown option beginning with "--" wins over both; other unknown
// arguments are only named.
#include "app/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ventorelle::CliMode;

struct CliCase {
    const char *name;
    std::vector<std::string> args; // after the program name
    CliMode mode;
    std::string settings_file;
    int debug_level; // for the starts; ignored for questions
    std::vector<std::string> ignored = {};
    std::string unknown_option = {}; // for kUsageError
    bool json = false;
};

void PrintTo(const CliCase &c, std::ostream *os) {
    *os << c.name;
}

class CliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTest, ChoosesTheModeAndTheDebugLevel) {
    std::vector<const char *> argv{"Ventorelle"};
    for (const auto &a : GetParam().args) {
        argv.push_back(a.c_str());
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    const ventorelle::CliRequest request = ventorelle::parse_cli(argc, argv.data());
    EXPECT_EQ(request.mode, GetParam().mode);
    EXPECT_EQ(request.settings_file, GetParam().settings_file);
    EXPECT_EQ(request.ignored, GetParam().ignored);
    EXPECT_EQ(request.unknown_option, GetParam().unknown_option);
    EXPECT_EQ(request.json, GetParam().json);
    if (!request.is_question()) {
        EXPECT_EQ(ventorelle::debug_level_for(request, argc, argv.data()), GetParam().debug_level);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliTest,
    ::testing::Values(
        CliCase{"no_arguments", {}, CliMode::kDaemon, "", 0},
        CliCase{"debug_option", {"-dmid"}, CliMode::kDaemon, "", 1031},
        // Any other argument is ignored, as it always was: the daemon starts.
        CliCase{"unknown_arguments",
                {"-h", "-dmid", "extra", "-"},
                CliMode::kDaemon,
                "",
                1031,
                {"-h", "extra", "-"}},
        // Every argument that begins with -d is a debug option, none is unknown.
        CliCase{"any_d_argument_is_a_debug_option", {"-debug"}, CliMode::kDaemon, "", 1025},
        // But a mistyped long option must not start an agent that ends the
        // running one.
        CliCase{"unknown_long_option", {"--verbose"}, CliMode::kUsageError, "", 0, {}, "--verbose"},
        CliCase{"near_miss",
                {"--versions", "-version"},
                CliMode::kUsageError,
                "",
                0,
                {"-version"},
                "--versions"},
        CliCase{"not_a_debug_option", {"--d"}, CliMode::kUsageError, "", 0, {}, "--d"},
        CliCase{"status", {"--status"}, CliMode::kStatus, "", 0},
        CliCase{"status_json", {"--status", "--json"}, CliMode::kStatus, "", 0, {}, "", true},
        CliCase{
            "history_json_first", {"--json", "--history"}, CliMode::kHistory, "", 0, {}, "", true},
        CliCase{"status_over_foreground", {"--foreground", "--status"}, CliMode::kStatus, "", 0},
        // --json alone would start an agent that ends the running one.
        CliCase{"json_alone", {"--json"}, CliMode::kUsageError, "", 0, {}, "--json", true},
        CliCase{"json_with_a_start",
                {"--foreground", "-d", "--json"},
                CliMode::kUsageError,
                "",
                1025,
                {},
                "--json",
                true},
        CliCase{"json_with_another_question",
                {"--version", "--json"},
                CliMode::kUsageError,
                "",
                0,
                {},
                "--json",
                true},
        CliCase{"double_dash_alone", {"--"}, CliMode::kUsageError, "", 0, {}, "--"},
        CliCase{"first_unknown_long_option_is_named",
                {"--a", "--b"},
                CliMode::kUsageError,
                "",
                0,
                {},
                "--a"},
        CliCase{"unknown_long_option_over_a_question",
                {"--version", "--bogus"},
                CliMode::kUsageError,
                "",
                0,
                {},
                "--bogus"},
        CliCase{"unknown_long_option_is_no_settings_file",
                {"--check-settings", "--bogus"},
                CliMode::kUsageError,
                "",
                0,
                {},
                "--bogus"},
        // In the foreground errors are always logged.
        CliCase{"foreground", {"--foreground"}, CliMode::kForeground, "", 1},
        CliCase{"foreground_basic", {"--foreground", "-d"}, CliMode::kForeground, "", 1025},
        CliCase{
            "foreground_full_first", {"-dfull", "--foreground"}, CliMode::kForeground, "", 1039},
        CliCase{"foreground_is_no_debug_option",
                {"--foreground", "--debug"},
                CliMode::kUsageError,
                "",
                1,
                {},
                "--debug"},
        CliCase{"foreground_with_unknown_arguments",
                {"-x", "--foreground", "x"},
                CliMode::kForeground,
                "",
                1,
                {"-x", "x"}},
        CliCase{"version", {"--version"}, CliMode::kVersion, "", 0},
        CliCase{"version_after_debug", {"-d", "--version"}, CliMode::kVersion, "", 0},
        CliCase{"question_over_foreground", {"--foreground", "--help"}, CliMode::kHelp, "", 0},
        CliCase{"first_question_wins", {"--help", "--version"}, CliMode::kHelp, "", 0},
        // The file of a later --check-settings is its own, not an unknown
        // argument.
        CliCase{"file_of_a_later_question",
                {"--help", "--check-settings", "/srv/agent.conf"},
                CliMode::kHelp,
                "",
                0},
        CliCase{"question_with_unknown_argument",
                {"--version", "-v"},
                CliMode::kVersion,
                "",
                0,
                {"-v"}},
        CliCase{"check_settings", {"--check-settings"}, CliMode::kCheckSettings, "", 0},
        CliCase{"check_named_settings",
                {"--check-settings", "/srv/agent.conf"},
                CliMode::kCheckSettings,
                "/srv/agent.conf",
                0},
        CliCase{"check_settings_then_option",
                {"--check-settings", "-d"},
                CliMode::kCheckSettings,
                "",
                0},
        CliCase{"check_settings_file_then_more",
                {"--check-settings", "/srv/agent.conf", "/srv/other.conf"},
                CliMode::kCheckSettings,
                "/srv/agent.conf",
                0,
                {"/srv/other.conf"}}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
