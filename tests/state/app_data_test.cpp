// The state record and the desktop files that publish it, checked byte for
// byte in a work folder of the test's own.
#include "state/app_data.h"
#include "state/paths.h"

#include "tests/state/app_data_fixture.h"
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using ventorelle::test::AppDataTest;
using ventorelle::test::recreate_work;
using ventorelle::test::slurp;
using ventorelle::test::StderrGuard;
using ventorelle::test::work;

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

// While the folder is gone every write fails, but the failure is told once,
// not at every change and every tick; the tick's catch-up then writes both
// files from the record as it stands, with no change after the folder came
// back; and a failure after that success is told again.
TEST_F(AppDataTest, FailedFilesAreToldOnceAndCaughtUpWithoutAChange) {
    fs::remove_all(work());
    testing::internal::CaptureStderr();
    AppData_set_serial_number(&rec, 5);
    AppData_set_valid_serial_number(&rec, 1);
    AppData_set_zr5_MCU_FW_Version(&rec, 0x01020304u);
    AppData_set_client_is_connected(&rec, 1);
    for (int tick = 0; tick < 3; ++tick) {
        AppData_catch_up_files(&rec);
    }
    std::string err = testing::internal::GetCapturedStderr();
    // One line for each of the two files.
    EXPECT_EQ(ventorelle::test::count(err, "Error opening file"), 2u) << err;

    recreate_work();
    AppData_catch_up_files(&rec);
    EXPECT_EQ(slurp(file(ventorelle::kUserDataFileName)), user_data(5, true, true));
    EXPECT_EQ(slurp(file(ventorelle::kVersionFileName)), version_file("1.2.3.4", "0.0.0.0"));

    fs::remove_all(work());
    testing::internal::CaptureStderr();
    AppData_set_client_is_connected(&rec, 0);
    AppData_catch_up_files(&rec);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ventorelle::test::count(err, "Error opening file"), 1u) << err;
    recreate_work();
    AppData_catch_up_files(&rec);
    EXPECT_EQ(slurp(file(ventorelle::kUserDataFileName)), user_data(5, true, false));
    EXPECT_FALSE(fs::exists(file(ventorelle::kVersionFileName))) << "it was not behind";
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

// Each refusal is told: a success comes between the rows, and a failure
// after a success is news again.
TEST_F(AppDataTest, FolderWritableByOthersIsRefusedStickyOrNot) {
    for (const auto mode : {fs::perms(0777), fs::perms(01777), fs::perms(0775)}) {
        SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << static_cast<unsigned>(mode));
        fs::remove(file(ventorelle::kUserDataFileName));
        fs::permissions(work(), mode);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Appdata_wr_to_json(&rec), 1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Error opening file"),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(file(ventorelle::kUserDataFileName)));
        fs::permissions(work(), fs::perms(0700));
        EXPECT_EQ(Appdata_wr_to_json(&rec), 0);
    }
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

} // namespace
