// How the command line chooses between a question, the foreground and the
// classic start, and the debug level each start gets. A question must win
// over everything, and the long options must leave the debug options alone.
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
        CliCase{"unknown_long_option", {"--verbose"}, CliMode::kDaemon, "", 0},
        CliCase{"near_miss", {"--versions", "-version"}, CliMode::kDaemon, "", 0},
        // In the foreground errors are always logged.
        CliCase{"foreground", {"--foreground"}, CliMode::kForeground, "", 1},
        CliCase{"foreground_basic", {"--foreground", "-d"}, CliMode::kForeground, "", 1025},
        CliCase{
            "foreground_full_first", {"-dfull", "--foreground"}, CliMode::kForeground, "", 1039},
        CliCase{"foreground_is_no_debug_option",
                {"--foreground", "--debug"},
                CliMode::kForeground,
                "",
                1},
        CliCase{"version", {"--version"}, CliMode::kVersion, "", 0},
        CliCase{"version_after_debug", {"-d", "--version"}, CliMode::kVersion, "", 0},
        CliCase{"question_over_foreground", {"--foreground", "--help"}, CliMode::kHelp, "", 0},
        CliCase{"first_question_wins", {"--help", "--version"}, CliMode::kHelp, "", 0},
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
                0}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
