// The one reader of the lock file, as the start's take-over and --status use
// it: the same process id from the same bytes, and the start's stricter
// rule for whose file it believes.
#include "app/lock_file.h"

#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using ventorelle::LockReader;
using ventorelle::read_lock_file;

namespace {

struct ContentCase {
    const char *name;
    const char *text;
    int pid;
};

class LockContentTest : public ::testing::TestWithParam<ContentCase> {
  protected:
    ventorelle::test::TempDir dir_{"ventorelle-lock"};
};

TEST_P(LockContentTest, BothReadersTakeTheSamePid) {
    const fs::path lock = dir_ / ".Ventorelle-lock";
    ventorelle::test::write_text(lock, GetParam().text);
    for (const LockReader reader : {LockReader::start, LockReader::question}) {
        const auto read = read_lock_file(lock, reader);
        EXPECT_EQ(read.error, 0);
        EXPECT_EQ(read.pid, GetParam().pid) << (reader == LockReader::start ? "start" : "question");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LockContentTest,
                         ::testing::Values(ContentCase{"as_written", "4711", 4711},
                                           ContentCase{"line_end", "4711\n", 4711},
                                           ContentCase{"leading_blank", " 42", 42},
                                           ContentCase{"empty", "", 0},
                                           ContentCase{"text", "abc", 0},
                                           ContentCase{"zero", "0", 0},
                                           ContentCase{"negative", "-1", 0},
                                           ContentCase{"beyond_an_int", "9999999999", 0},
                                           // Only the first ten bytes count.
                                           ContentCase{"eleven_digits", "12345678901", 1234567890},
                                           ContentCase{"digits_after_ten_bytes", "          7", 0}),
                         [](const auto &p) { return std::string(p.param.name); });

// What stands at the lock file's name, and what each reader makes of it.
struct PlantCase {
    const char *name;
    std::function<void(const fs::path &dir, const fs::path &lock)> plant;
    bool needs_root;
    int start_error;    // 0: read
    int question_error; // 0: read
};

class LockPlantTest : public ::testing::TestWithParam<PlantCase> {
  protected:
    ventorelle::test::TempDir dir_{"ventorelle-lock"};
};

TEST_P(LockPlantTest, IsReadOrRefusedWithoutBlocking) {
    const PlantCase &c = GetParam();
    if (c.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "a file of another user needs root";
    }
    const fs::path lock = dir_ / ".Ventorelle-lock";
    c.plant(dir_.path(), lock);
    ventorelle::test::Watchdog watchdog;
    const auto start = read_lock_file(lock, LockReader::start);
    EXPECT_EQ(start.error, c.start_error) << std::strerror(start.error);
    EXPECT_EQ(start.pid, c.start_error == 0 ? 4711 : 0);
    const auto question = read_lock_file(lock, LockReader::question);
    EXPECT_EQ(question.error, c.question_error) << std::strerror(question.error);
    EXPECT_EQ(question.pid, c.question_error == 0 ? 4711 : 0);
}

void write_pid(const fs::path &path) {
    ventorelle::test::write_text(path, "4711");
}

constexpr uid_t kNobody = 65534;

INSTANTIATE_TEST_SUITE_P(
    Cases, LockPlantTest,
    ::testing::Values(PlantCase{"missing", [](const fs::path &, const fs::path &) {}, false, ENOENT,
                                ENOENT},
                      PlantCase{"fifo",
                                [](const fs::path &, const fs::path &lock) {
                                    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
                                },
                                false, EINVAL, EINVAL},
                      PlantCase{"link_to_a_pid_file",
                                [](const fs::path &dir, const fs::path &lock) {
                                    write_pid(dir / "elsewhere");
                                    fs::create_symlink(dir / "elsewhere", lock);
                                },
                                false, ELOOP, ELOOP},
                      // Root asking about the service's agent reads its lock file; a start
                      // never believes a file it could not have written.
                      PlantCase{"another_users_file",
                                [](const fs::path &, const fs::path &lock) {
                                    write_pid(lock);
                                    ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
                                },
                                true, EPERM, 0},
                      PlantCase{"folder_others_can_change",
                                [](const fs::path &dir, const fs::path &lock) {
                                    write_pid(lock);
                                    fs::permissions(dir, fs::perms(0777));
                                },
                                false, EPERM, 0}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
