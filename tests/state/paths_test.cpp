// Where the agent's files go. The launcher and the daemon must name the same
// folder although the daemon works in "/tmp": relative paths from the
// environment are taken from the folder the process started in.
#include "state/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct PathCase {
    const char *name;
    const char *work_dir; // VENTORELLE_WORK_DIR
    std::string expected; // relative to the start folder when not absolute
    friend void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }
};

class WorkDirTest : public ::testing::TestWithParam<PathCase> {};

// Each case runs in a child of its own: the value is read once per process.
TEST_P(WorkDirTest, NamesTheSameFolderAfterTheDaemonMovesToTmp) {
    const std::string start = fs::current_path().string();
    const PathCase &c = GetParam();
    const std::string expected =
        c.expected.front() == '/' ? c.expected : (start == "/" ? "" : start) + "/" + c.expected;
    EXPECT_EXIT(
        {
            ::setenv("VENTORELLE_WORK_DIR", c.work_dir, 1);
            // As the daemon does before it first uses the path.
            if (::chdir("/tmp") != 0) {
                std::_Exit(2);
            }
            std::_Exit(ventorelle::work_dir() == expected &&
                               ventorelle::work_path("x.json") == expected + "/x.json"
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "expected " << expected;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, WorkDirTest,
    ::testing::Values(PathCase{"Relative", "work-here", "work-here"},
                      PathCase{"RelativeWithDots", "./a/../work", "./a/../work"},
                      PathCase{"TrailingSlashDropped", "work/", "work"},
                      PathCase{"Absolute", "/var/tmp/ventorelle-work", "/var/tmp/ventorelle-work"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
