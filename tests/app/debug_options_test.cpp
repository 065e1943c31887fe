/*
 * Runs a table of command lines through debug_level_from_args(): a row's arguments are placed
 * behind a fixed program name, turned into a null-terminated argv, and the returned level is
 * compared with the row's.
 */
#include "app/debug_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct OptionCase {
    const char *name;
    std::vector<std::string> args; // after the program name
    int level;
};

void PrintTo(const OptionCase &c, std::ostream *os) {
    *os << c.name;
}

class DebugOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(DebugOptionsTest, SelectsTheLevel) {
    // The program name itself looks like an option; if it were parsed, the "none" row would get a
    // non-zero level instead of 0.
    std::vector<std::string> all{"-dfull-as-program-name"};
    all.insert(all.end(), GetParam().args.begin(), GetParam().args.end());
    // These pointers lead into the strings of `all`, so `all` must be complete by now: adding to
    // it later could move them.
    std::vector<const char *> argv;
    for (const auto &a : all) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    EXPECT_EQ(ventorelle::debug_level_from_args(static_cast<int>(all.size()), argv.data()),
              GetParam().level);
}

// Either side of the length limit: after "-d", 1024 characters leave the level at 1025, while 1025
// characters bring it to 0.
const std::string k1024(1024, 'x');
const std::string k1025(1025, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, DebugOptionsTest,
    ::testing::Values(OptionCase{"none", {}, 0}, OptionCase{"basic", {"-d"}, 1025},
                      OptionCase{"medium", {"-dmid"}, 1031}, OptionCase{"full", {"-dfull"}, 1039},
                      OptionCase{"other_d_prefix", {"-dx"}, 1025},
                      OptionCase{"debug_word", {"-debug"}, 1025},
                      OptionCase{"full_then_mid", {"-dfull", "-dmid"}, 1039},
                      OptionCase{"mid_then_full", {"-dmid", "-dfull"}, 1039},
                      OptionCase{"double_dash", {"--d"}, 0}, OptionCase{"bare_d", {"d"}, 0},
                      OptionCase{"value_1024", {"-d", k1024}, 1025},
                      OptionCase{"value_1025", {"-d", k1025}, 0},
                      OptionCase{"value_1025_then_mid", {"-d", k1025, "-dmid"}, 1031},
                      OptionCase{"mid_with_long_value", {"-dmid", k1025}, 1025},
                      OptionCase{"other_args_ignored", {"foo", "-x", "--verbose"}, 0}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
