// The state record and the files that publish it, checked byte for byte in a
// work folder of the test's own.
#include "state/app_data.h"
#include "state/paths.h"

#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// The work folder is read from the environment once per process, so every
// test of this file shares one folder and empties it first.
const fs::path &work() {
    // Runs once, on the first call. The variable must be set before the agent's code first asks
    // for its folder, which holds because SetUp calls work() before it touches the record. mkdtemp
    // replaces the X's in place, so the template has to be a writable array.
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/ventorelle-state-XXXXXX";
        fs::path d = ::mkdtemp(tmpl);
        ::setenv("VENTORELLE_WORK_DIR", d.c_str(), 1);
        return d;
    }();
    return dir;
}

// The folder as the agent trusts it, whatever the umask.
void recreate_work() {
    fs::create_directories(work());
    // Set explicitly because the umask decides what create_directories leaves. With umask 002 the
    // folder would get 0775, which the agent refuses.
    fs::permissions(work(), fs::perms(0700));
}

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole expected text, so that key order, indentation and the final newline are checked along
// with the values.
std::string user_data(unsigned serial, bool usb, bool wss) {
    return "{\n    \"Serial_Number\": " + std::to_string(serial) +
           ",\n    \"usb_connected\": " + (usb ? "true" : "false") +
           ",\n    \"wss_connected\": " + (wss ? "true" : "false") + "\n}\n";
}

std::string version_file(const std::string &mcu, const std::string &dsp) {
    return "{\n    \"Ventorelle_Version\": \"1.2.2.2\",\n    \"zr5_MCU_FW_Version\": \"" + mcu +
           "\",\n    \"zr5_DSP_FW_Version\": \"" + dsp + "\"\n}\n";
}

// Standard error is the debug log while a test reopens it; the test's own
// stderr comes back afterwards.
class StderrGuard {
  public:
    StderrGuard() : saved_(::dup(STDERR_FILENO)) {}
    ~StderrGuard() {
        // Flushed before the descriptor is switched back, so that pending text goes to the log and
        // not to the test's own stderr.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StderrGuard(const StderrGuard &) = delete;
    StderrGuard &operator=(const StderrGuard &) = delete;

  private:
    int saved_;
};

class AppDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An earlier test may have left the folder missing. If it exists, this does nothing and
        // only its contents are removed; its mode is not reset, so a test that changes the mode
        // must put it back.
        fs::create_directories(work());
        for (const auto &e : fs::directory_iterator(work())) {
            fs::remove_all(e.path());
        }
        AppData_init(&rec);
    }
    fs::path file(std::string_view name) const { return work() / name; }

    AppDataRecord rec{};
};

TEST_F(AppDataTest, InitialValues) {
    EXPECT_EQ(AppData_get_serial_number(&rec), 0u);
    EXPECT_TRUE(AppData_get_callback_execution(&rec));
    EXPECT_FALSE(AppData_get_valid_serial_number(&rec));
    EXPECT_FALSE(AppData_get_client_is_connected(&rec));
    EXPECT_EQ(AppData_get_debug_level(&rec), 0);
    EXPECT_EQ(rec.log_file, nullptr);
}

TEST_F(AppDataTest, VersionFileRightAfterStart) {
    ASSERT_EQ(AppData_wr_to_json_version(&rec), 0);
    EXPECT_EQ(slurp(file(ventorelle::kVersionFileName)), version_file("0.0.0.0", "0.0.0.0"));
}

struct VersionCase {
    std::uint32_t value;
    const char *shown;
};

void PrintTo(const VersionCase &c, std::ostream *os) {
    *os << c.shown;
}

class VersionTest : public AppDataTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, BothProcessorsShowBytesMostSignificantFirst) {
    const auto &c = GetParam();
    ASSERT_EQ(AppData_set_zr5_MCU_FW_Version(&rec, c.value), 0);
    EXPECT_EQ(slurp(file(ventorelle::kVersionFileName)), version_file(c.shown, "0.0.0.0"));
    ASSERT_EQ(AppData_set_zr5_DSP_FW_Version(&rec, c.value), 0);
    EXPECT_EQ(slurp(file(ventorelle::kVersionFileName)), version_file(c.shown, c.shown));
}

// Each byte becomes one decimal number, highest byte first: 0x0A00FF01 splits into 0A, 00, FF and
// 01 and reads 10.0.255.1.
INSTANTIATE_TEST_SUITE_P(Values, VersionTest,
                         ::testing::Values(VersionCase{0x01020304u, "1.2.3.4"},
                                           VersionCase{0xFFFFFFFFu, "255.255.255.255"},
                                           VersionCase{0u, "0.0.0.0"},
                                           VersionCase{0x0A00FF01u, "10.0.255.1"}));

TEST_F(AppDataTest, UserDataFollowsEachPublishingSetter) {
    // The largest 32-bit value; written as a signed number it would come out as -1.
    ASSERT_EQ(AppData_set_serial_number(&rec, 4294967295u), 0);
    EXPECT_EQ(slurp(file(ventorelle::kUserDataFileName)), user_data(4294967295u, false, false));
    // The valid-serial flag is what the file publishes as usb_connected, and the client-connected
    // flag below is published as wss_connected.
    ASSERT_EQ(AppData_set_valid_serial_number(&rec, 1), 0);
    EXPECT_EQ(slurp(file(ventorelle::kUserDataFileName)), user_data(4294967295u, true, false));
    ASSERT_EQ(AppData_set_client_is_connected(&rec, 1), 0);
    EXPECT_EQ(slurp(file(ventorelle::kUserDataFileName)), user_data(4294967295u, true, true));
}

TEST_F(AppDataTest, SettingTheSameValueStillRewrites) {
    AppData_set_valid_serial_number(&rec, 0);
    // With the file gone, only a real rewrite can bring it back. Comparing the contents alone
    // could not tell a rewrite from a skipped one.
    fs::remove(file(ventorelle::kUserDataFileName));
    AppData_set_valid_serial_number(&rec, 0);
    EXPECT_EQ(slurp(file(ventorelle::kUserDataFileName)), user_data(0, false, false));
}

TEST_F(AppDataTest, PlainSettersWriteNoFile) {
    AppData_set_client_tried_connection(&rec, 1);
    AppData_set_client_is_updating_fw(&rec, 1);
    AppData_set_timer_was_set(&rec, 1);
    AppData_set_callback_execution(&rec, 0);
    EXPECT_FALSE(fs::exists(file(ventorelle::kUserDataFileName)));
    EXPECT_TRUE(AppData_get_client_tried_connection(&rec));
    EXPECT_TRUE(AppData_get_client_is_updating_fw(&rec));
    EXPECT_TRUE(AppData_get_timer_was_set(&rec));
    EXPECT_FALSE(AppData_get_callback_execution(&rec));
}

TEST_F(AppDataTest, NoRecordChangesNothing) {
    EXPECT_EQ(AppData_init(nullptr), -1);
    EXPECT_EQ(AppData_set_serial_number(nullptr, 5), -1);
    EXPECT_EQ(AppData_set_valid_serial_number(nullptr, 1), -1);
    EXPECT_EQ(AppData_set_zr5_MCU_FW_Version(nullptr, 1), -1);
    EXPECT_EQ(AppData_set_debug_level(nullptr, 1), -1);
    EXPECT_EQ(AppData_get_serial_number(nullptr), 0u);
    // False here means that there is no record; an initialised record answers true.
    EXPECT_FALSE(AppData_get_callback_execution(nullptr));
    EXPECT_EQ(AppData_freopen(nullptr, "/dev/null"), -1);
    EXPECT_EQ(AppData_freopen(&rec, nullptr), -1);
    EXPECT_EQ(AppData_wr_to_logfile(nullptr), -1);
    EXPECT_FALSE(fs::exists(file(ventorelle::kUserDataFileName)));
}

TEST_F(AppDataTest, FilesAreCreatedReadableByAllWritableByOwner) {
    // With nothing masked out, the modes seen below are the ones the agent chose. Under the common
    // umask 022, a file created with 0666 would also end up as 0644 and hide the difference.
    const mode_t old = ::umask(0);
    AppData_set_serial_number(&rec, 1);
    AppData_wr_to_json_version(&rec);
    ::umask(old);
    EXPECT_EQ(fs::status(file(ventorelle::kUserDataFileName)).permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(file(ventorelle::kVersionFileName)).permissions(), fs::perms(0644));
}

TEST_F(AppDataTest, RemovedWorkFolderFailsEachRewriteUntilItIsBack) {
    fs::remove_all(work());
    testing::internal::CaptureStderr();
    EXPECT_EQ(Appdata_wr_to_json(&rec), 1);
    EXPECT_EQ(AppData_wr_to_json_version(&rec), 1);
    // The setter's result speaks for the record, not for the file. The value 77 stays in memory
    // and reaches the file with the first rewrite after the folder is back.
    EXPECT_EQ(AppData_set_serial_number(&rec, 77), 0); // the setter still succeeds
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error opening file: No such file or directory\n"), std::string::npos)
        << err;
    EXPECT_EQ(AppData_get_serial_number(&rec), 77u);

    recreate_work();
    EXPECT_EQ(Appdata_wr_to_json(&rec), 0);
    EXPECT_EQ(slurp(file(ventorelle::kUserDataFileName)), user_data(77, false, false));
}

TEST_F(AppDataTest, PlantedSymbolicLinkIsNotFollowed) {
    // concat extends the folder's own name instead of adding a path step, so the victim lies
    // beside the work folder. SetUp does not clean there, which is why the test removes it itself.
    const fs::path victim = fs::path(work()).concat("-victim");
    { std::ofstream(victim) << "precious"; }
    fs::create_symlink(victim, file(ventorelle::kUserDataFileName));
    fs::create_symlink(victim, file(ventorelle::kVersionFileName));
    testing::internal::CaptureStderr();
    EXPECT_EQ(Appdata_wr_to_json(&rec), 1);
    EXPECT_EQ(AppData_wr_to_json_version(&rec), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error opening file: "), std::string::npos);
    EXPECT_EQ(slurp(victim), "precious");
    fs::remove(victim);
}

TEST_F(AppDataTest, FolderWritableByOthersIsRefusedStickyOrNot) {
    // Write permission for the group alone (0775) is enough for a refusal, and the sticky bit
    // (01777) does not lift it.
    for (const auto mode : {fs::perms(0777), fs::perms(01777), fs::perms(0775)}) {
        SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << static_cast<unsigned>(mode));
        fs::permissions(work(), mode);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Appdata_wr_to_json(&rec), 1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Error opening file"),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(file(ventorelle::kUserDataFileName)));
    }
    // Later tests share this folder and SetUp leaves its mode alone. The rewrite that follows also
    // shows that a refusal is not remembered.
    fs::permissions(work(), fs::perms(0700));
    EXPECT_EQ(Appdata_wr_to_json(&rec), 0);
}

TEST_F(AppDataTest, FifoAtAFileOfTheAgentIsLeftAloneWithoutBlocking) {
    for (const auto name : {ventorelle::kUserDataFileName, ventorelle::kVersionFileName,
                            ventorelle::kDebugLogFileName}) {
        ASSERT_EQ(::mkfifo(file(name).c_str(), 0666), 0);
    }
    StderrGuard guard;
    // A level other than zero is needed for the tick below to deal with the log at all; at level 0
    // it leaves the log alone.
    AppData_set_debug_level(&rec, 1025);
    {
        // Each of these would wait for a reader of the FIFO if it opened it.
        ventorelle::test::Watchdog watchdog;
        // The call returns 0 even though no log was opened; the null log_file is what tells the
        // two outcomes apart.
        EXPECT_EQ(AppData_freopen(&rec, file(ventorelle::kDebugLogFileName).c_str()), 0);
        EXPECT_EQ(rec.log_file, nullptr);
        EXPECT_EQ(Appdata_wr_to_json(&rec), 1);
        EXPECT_EQ(AppData_wr_to_json_version(&rec), 1);
        EXPECT_EQ(AppData_wr_to_logfile(&rec), 0);
    }
    for (const auto name : {ventorelle::kUserDataFileName, ventorelle::kVersionFileName,
                            ventorelle::kDebugLogFileName}) {
        EXPECT_EQ(fs::status(file(name)).type(), fs::file_type::fifo) << name;
    }
}

TEST_F(AppDataTest, ExistingFilesGetTheirModesWhateverTheUmask) {
    for (const auto name : {ventorelle::kUserDataFileName, ventorelle::kVersionFileName,
                            ventorelle::kDebugLogFileName}) {
        { std::ofstream(file(name)) << "old"; }
        // The old files start with wider modes than they should end with, so a mode given only at
        // creation would not be enough to pass.
        fs::permissions(file(name), fs::perms(0666));
    }
    StderrGuard guard;
    // This umask would cut 0644 down to 0600. The two published files must still end up readable
    // by all, while the log stays private to its owner.
    const mode_t old = ::umask(077);
    AppData_set_debug_level(&rec, 1025);
    Appdata_wr_to_json(&rec);
    AppData_wr_to_json_version(&rec);
    AppData_freopen(&rec, file(ventorelle::kDebugLogFileName).c_str());
    ::umask(old);
    EXPECT_EQ(fs::status(file(ventorelle::kUserDataFileName)).permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(file(ventorelle::kVersionFileName)).permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(file(ventorelle::kDebugLogFileName)).permissions(), fs::perms(0600));
}

TEST_F(AppDataTest, FolderThatIsALinkIsRefused) {
    // A work folder swapped for a link to another folder must not receive
    // the files.
    const fs::path real = fs::path(work()).concat("-real");
    fs::create_directories(real);
    fs::remove_all(work());
    fs::create_directory_symlink(real, work());
    testing::internal::CaptureStderr();
    EXPECT_EQ(Appdata_wr_to_json(&rec), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_empty(real));
    // Removes the link and not the folder it points to. The path is then free for the next SetUp
    // to create a real folder there.
    fs::remove(work());
    fs::remove_all(real);
}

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

// The tick must leave stderr appending. If it wrote from the start of a kept file, the 11 bytes of
// "after tick\n" would overwrite old bytes and the size would not grow.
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
    // An emptied log holds just the new 11 bytes. One that was kept grows by them: 134217727
    // becomes 134217738, which is over the limit until a later tick finds it.
    const auto expected = GetParam().emptied ? 11u : GetParam().size_before + 11u;
    EXPECT_EQ(fs::file_size(log), expected);
}

// The limit is 134217728 bytes, or 128 * 1024 * 1024. Exactly that size is already emptied, and
// one byte less is kept.
INSTANTIATE_TEST_SUITE_P(Limit, DebugLogTest,
                         ::testing::Values(LogCase{134217728u, true}, LogCase{134217729u, true},
                                           LogCase{134217727u, false}, LogCase{0u, false}));

TEST_F(AppDataTest, FreopenStartsAnEmptyPrivateLog) {
    const fs::path log = file(ventorelle::kDebugLogFileName);
    { std::ofstream(log) << "old content"; }
    fs::permissions(log, fs::perms(0600));
    StderrGuard guard;
    ASSERT_EQ(AppData_freopen(&rec, log.c_str()), 0);
    // Read back below without a flush, so this counts on stderr still being unbuffered after it
    // was reopened.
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
    // The folder has to go before the log is opened, so that the opening fails and the emptying it
    // would have done is still owed.
    fs::remove_all(work());
    ASSERT_EQ(AppData_freopen(&rec, log.c_str()), 0);
    EXPECT_EQ(rec.log_file, nullptr);
    recreate_work();
    { std::ofstream(log) << "stale lines"; }
    ASSERT_EQ(AppData_wr_to_logfile(&rec), 0);
    std::fputs("new", stderr);
    // The second tick must append. If it emptied the log again, only "+more" would be left; if the
    // first had not emptied it, "stale lines" would still stand in front.
    ASSERT_EQ(AppData_wr_to_logfile(&rec), 0);
    std::fputs("+more", stderr);
    EXPECT_EQ(slurp(log), "new+more");
}

TEST_F(AppDataTest, TickRetriesAfterTheLogCouldNotBeReopened) {
    const fs::path log = file(ventorelle::kDebugLogFileName);
    StderrGuard guard;
    AppData_set_debug_level(&rec, 1039);
    ASSERT_EQ(AppData_freopen(&rec, log.c_str()), 0);
    // The log was open until now. The next tick cannot reopen it by its path and sets log_file to
    // null, yet returns 0, so the caller sees no error.
    fs::remove_all(work());
    EXPECT_EQ(AppData_wr_to_logfile(&rec), 0);
    EXPECT_EQ(rec.log_file, nullptr);
    recreate_work();
    EXPECT_EQ(AppData_wr_to_logfile(&rec), 0);
    // No new AppData_freopen is needed: the tick itself opens the log again once the folder is
    // back.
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
    // A rename does not disturb an open descriptor, so stderr goes on writing to the same file,
    // now named held.log.
    fs::rename(log, held);
    // The target does not exist. If the agent followed the link, it would create elsewhere.log,
    // and the last check looks for that.
    fs::create_symlink(file("elsewhere.log"), log);
    // Changes the size of the very file stderr still has open, reached by its new name.
    ASSERT_EQ(::truncate(held.c_str(), static_cast<off_t>(GetParam().size_before)), 0);

    ASSERT_EQ(AppData_wr_to_logfile(&rec), 0);
    EXPECT_EQ(rec.log_file, nullptr);
    std::fputs("after tick\n", stderr);
    const auto expected = GetParam().emptied ? 11u : GetParam().size_before + 11u;
    // The size is taken from the held file, because the log's own path is now only the planted
    // link.
    EXPECT_EQ(fs::file_size(held), expected);
    EXPECT_FALSE(fs::exists(file("elsewhere.log")));
}

// The same limit as for a reachable log, tried exactly at it and one byte below.
INSTANTIATE_TEST_SUITE_P(Limit, UnreachableLogTest,
                         ::testing::Values(UnreachableLogCase{134217728u, true},
                                           UnreachableLogCase{134217727u, false}));

} // namespace
