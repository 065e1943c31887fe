// The debug log: emptied at the start and once a tick finds it at its limit,
// kept private, and reopened again after a failed reopen.
#include "state/app_data.h"
#include "state/paths.h"

#include "tests/state/app_data_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace {

using ventorelle::test::AppDataTest;
using ventorelle::test::recreate_work;
using ventorelle::test::slurp;
using ventorelle::test::StderrGuard;
using ventorelle::test::work;

// The debug log is emptied once a tick finds it at the limit and appended to
// below it.
struct LogCase {
    std::uintmax_t size_before;
    bool emptied;
};

void PrintTo(const LogCase &c, std::ostream *os) {
    *os << c.size_before;
}

class DebugLogTest : public AppDataTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(DebugLogTest, TickKeepsTheLogBelowItsLimit) {
    const fs::path log = file(ventorelle::kDebugLogFileName);
    StderrGuard guard;
    AppData_set_debug_level(&rec, 1025);
    ASSERT_EQ(AppData_freopen(&rec, log.c_str()), 0);
    ASSERT_EQ(rec.log_file, stderr);
    // A sparse file stands for a log that has grown to the given size.
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(GetParam().size_before)), 0);
    ASSERT_EQ(AppData_wr_to_logfile(&rec), 0);
    std::fputs("after tick\n", stderr);
    const auto expected = GetParam().emptied ? 11u : GetParam().size_before + 11u;
    EXPECT_EQ(fs::file_size(log), expected);
}

INSTANTIATE_TEST_SUITE_P(Limit, DebugLogTest,
                         ::testing::Values(LogCase{134217728u, true}, LogCase{134217729u, true},
                                           LogCase{134217727u, false}, LogCase{0u, false}));

TEST_F(AppDataTest, FreopenStartsAnEmptyPrivateLog) {
    const fs::path log = file(ventorelle::kDebugLogFileName);
    { std::ofstream(log) << "old content"; }
    fs::permissions(log, fs::perms(0600));
    StderrGuard guard;
    ASSERT_EQ(AppData_freopen(&rec, log.c_str()), 0);
    std::fputs("x", stderr);
    EXPECT_EQ(slurp(log), "x");
    EXPECT_EQ(fs::status(log).permissions() & fs::perms(0077), fs::perms::none);
}

TEST_F(AppDataTest, NoDebugLevelTouchesNoLog) {
    StderrGuard guard;
    ASSERT_EQ(AppData_wr_to_logfile(&rec), 0);
    EXPECT_FALSE(fs::exists(file(ventorelle::kDebugLogFileName)));
}

TEST_F(AppDataTest, LogThatCouldNotBeOpenedAtStartIsStillEmptiedOnce) {
    // A stale log from an earlier run, unreachable when the start opens it.
    const fs::path log = file(ventorelle::kDebugLogFileName);
    StderrGuard guard;
    AppData_set_debug_level(&rec, 1025);
    fs::remove_all(work());
    ASSERT_EQ(AppData_freopen(&rec, log.c_str()), 0);
    EXPECT_EQ(rec.log_file, nullptr);
    recreate_work();
    { std::ofstream(log) << "stale lines"; }
    ASSERT_EQ(AppData_wr_to_logfile(&rec), 0);
    std::fputs("new", stderr);
    ASSERT_EQ(AppData_wr_to_logfile(&rec), 0);
    std::fputs("+more", stderr);
    EXPECT_EQ(slurp(log), "new+more");
}

TEST_F(AppDataTest, TickRetriesAfterTheLogCouldNotBeReopened) {
    const fs::path log = file(ventorelle::kDebugLogFileName);
    StderrGuard guard;
    AppData_set_debug_level(&rec, 1039);
    ASSERT_EQ(AppData_freopen(&rec, log.c_str()), 0);
    fs::remove_all(work());
    EXPECT_EQ(AppData_wr_to_logfile(&rec), 0);
    EXPECT_EQ(rec.log_file, nullptr);
    recreate_work();
    EXPECT_EQ(AppData_wr_to_logfile(&rec), 0);
    EXPECT_EQ(rec.log_file, stderr);
    std::fputs("back", stderr);
    EXPECT_EQ(slurp(log), "back");
}

// While the log's path cannot be reopened (here a planted link, which the
// agent does not follow), standard error goes on writing to the earlier
// file; a tick that finds it at the limit empties it in place.
struct UnreachableLogCase {
    std::uintmax_t size_before;
    bool emptied;
};

void PrintTo(const UnreachableLogCase &c, std::ostream *os) {
    *os << c.size_before;
}

class UnreachableLogTest : public AppDataTest,
                           public ::testing::WithParamInterface<UnreachableLogCase> {};

TEST_P(UnreachableLogTest, LimitHoldsForTheFileStillWrittenTo) {
    const fs::path log = file(ventorelle::kDebugLogFileName);
    const fs::path held = file("held.log");
    StderrGuard guard;
    AppData_set_debug_level(&rec, 1025);
    ASSERT_EQ(AppData_freopen(&rec, log.c_str()), 0);
    ASSERT_EQ(AppData_wr_to_logfile(&rec), 0); // open for appending, as ticks keep it
    fs::rename(log, held);
    fs::create_symlink(file("elsewhere.log"), log);
    ASSERT_EQ(::truncate(held.c_str(), static_cast<off_t>(GetParam().size_before)), 0);

    ASSERT_EQ(AppData_wr_to_logfile(&rec), 0);
    EXPECT_EQ(rec.log_file, nullptr);
    std::fputs("after tick\n", stderr);
    const auto expected = GetParam().emptied ? 11u : GetParam().size_before + 11u;
    EXPECT_EQ(fs::file_size(held), expected);
    EXPECT_FALSE(fs::exists(file("elsewhere.log")));
}

INSTANTIATE_TEST_SUITE_P(Limit, UnreachableLogTest,
                         ::testing::Values(UnreachableLogCase{134217728u, true},
                                           UnreachableLogCase{134217727u, false}));

} // namespace
