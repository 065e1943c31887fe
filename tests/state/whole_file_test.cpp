// Replacing a file whole: the new file gets its mode whatever the umask and
// whatever the old one had; every failure leaves the old file exactly as it
// was and no temporary file behind; what stands at the name is replaced or
// refused as asked; and a failure is told once per run of failures.
#include "state/whole_file.h"

#include "tests/fileio/scratch_folder.h"
#include "tests/support/small_disk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace ventorelle;
using ventorelle::test::MountNamespace;
using ventorelle::test::Planted;
using ventorelle::test::ScratchFolder;
using ventorelle::test::SmallDisk;
namespace fs = std::filesystem;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WholeFile, TakesItsModeWhateverTheUmaskAndTheOldFile) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    std::ofstream(folder.path("f.json")) << "old";
    ASSERT_EQ(::chmod(folder.path("f.json").c_str(), 0666), 0);
    for (const mode_t mode : {mode_t{0644}, mode_t{0640}, mode_t{0600}}) {
        const mode_t old = ::umask(077);
        const WriteResult done = replace_file_whole(folder.dir(), "f.json", "{}\n", mode);
        ::umask(old);
        ASSERT_TRUE(done) << std::strerror(done.error);
        EXPECT_EQ(mode_of(folder.path("f.json")), mode);
        EXPECT_EQ(slurp(folder.path("f.json")), "{}\n");
    }
    EXPECT_FALSE(fs::exists(folder.path(".f.json.tmp")));
}

TEST(WholeFile, ATemporaryFileLeftByACrashIsReplaced) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    std::ofstream(folder.path(".f.json.tmp")) << "left by a crash, longer than the new text";
    ASSERT_TRUE(replace_file_whole(folder.dir(), "f.json", "new\n", 0644));
    EXPECT_EQ(slurp(folder.path("f.json")), "new\n");
    EXPECT_FALSE(fs::exists(folder.path(".f.json.tmp")));
}

// What stands at the name, and what each policy does with it.
struct AtNameCase {
    const char *name;
    Planted what;
    AtName at_name;
    int error; // 0: replaced by a regular file
    WriteStep failed_at = WriteStep::none;
    friend void PrintTo(const AtNameCase &c, std::ostream *os) { *os << c.name; }
};

class WholeFileAtName : public ::testing::TestWithParam<AtNameCase> {};

TEST_P(WholeFileAtName, ReplacesOrRefusesWithoutFollowing) {
    const AtNameCase &c = GetParam();
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string name = folder.path("f.json");
    const std::string target = folder.path("target");
    std::ofstream(target) << "target\n";
    ASSERT_TRUE(plant(c.what, name, target)) << std::strerror(errno);
    const WriteResult done = replace_file_whole(folder.dir(), "f.json", "new\n", 0644, c.at_name);
    EXPECT_EQ(done.error, c.error) << std::strerror(done.error);
    EXPECT_EQ(slurp(target), "target\n");
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    if (c.error == 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(slurp(name), "new\n");
    } else {
        EXPECT_EQ(done.failed_at, c.failed_at);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << "what was planted is left";
    }
    EXPECT_FALSE(fs::exists(folder.path(".f.json.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WholeFileAtName,
    ::testing::Values(
        AtNameCase{"link_replaced", Planted::symlink, AtName::replace, 0},
        AtNameCase{"fifo_replaced", Planted::fifo, AtName::replace, 0},
        AtNameCase{"link_refused", Planted::symlink, AtName::own_file_only, ELOOP, WriteStep::open},
        AtNameCase{"fifo_refused", Planted::fifo, AtName::own_file_only, EINVAL, WriteStep::open},
        // A folder cannot be renamed over: the rename fails.
        AtNameCase{"folder_replace", Planted::folder, AtName::replace, EISDIR, WriteStep::write},
        AtNameCase{"folder_refused", Planted::folder, AtName::own_file_only, EISDIR,
                   WriteStep::open}),
    [](const auto &row) { return std::string(row.param.name); });

// A folder that the agent may not trust, or that is gone: nothing is written.
TEST(WholeFile, AFolderItCannotUseIsAnOpenFailure) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    ASSERT_EQ(::chmod(folder.dir().c_str(), 0777), 0);
    WriteResult done = replace_file_whole(folder.dir(), "f.json", "new\n", 0644);
    EXPECT_EQ(done.error, EPERM);
    EXPECT_EQ(done.failed_at, WriteStep::open);
    EXPECT_TRUE(fs::is_empty(folder.dir()));
    done = replace_file_whole(folder.path("gone"), "f.json", "new\n", 0644);
    EXPECT_EQ(done.error, ENOENT);
    EXPECT_EQ(done.failed_at, WriteStep::open);
}

class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.ok());
        if (!disk.refusal().empty()) {
            GTEST_SKIP() << "no tmpfs of the test's own (needs root): " << disk.refusal();
        }
    }

    ScratchFolder folder;
    SmallDisk disk{folder.dir(), 64 << 10, 0700, MountNamespace::take_own};
};

// The old file stays byte for byte, the temporary file goes, the step that
// failed is named; and once space is back the same call succeeds.
TEST_F(FullDisk, KeepsTheOldFileAndSucceedsOnceSpaceIsBack) {
    const std::string old_text = "{\n    \"old\": true\n}\n";
    ASSERT_TRUE(replace_file_whole(folder.dir(), "f.json", old_text, 0644));
    ASSERT_GT(disk.fill(), 0u);
    const std::string big(20000, 'n');
    const WriteResult done = replace_file_whole(folder.dir(), "f.json", big, 0644);
    EXPECT_EQ(done.error, ENOSPC) << std::strerror(done.error);
    EXPECT_EQ(done.failed_at, WriteStep::write);
    EXPECT_EQ(slurp(folder.path("f.json")), old_text);
    EXPECT_EQ(mode_of(folder.path("f.json")), 0644u);
    EXPECT_FALSE(fs::exists(folder.path(".f.json.tmp")));

    disk.free_space();
    ASSERT_TRUE(replace_file_whole(folder.dir(), "f.json", big, 0644));
    EXPECT_EQ(slurp(folder.path("f.json")), big);
}

// One line per run of failures: a disk full for an hour is told once, and
// a failure after a success is told again.
TEST(CatchUp, TellsOncePerRunOfFailures) {
    struct Step {
        int error;
        bool told;
        bool behind;
    };
    const Step steps[] = {{0, false, false},    {ENOSPC, true, true}, {ENOSPC, false, true},
                          {EIO, false, true},   {0, false, false},    {0, false, false},
                          {EDQUOT, true, true}, {0, false, false}};
    CatchUp standing;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(standing.note(
                      {steps[i].error, steps[i].error != 0 ? WriteStep::write : WriteStep::none}),
                  steps[i].told);
        EXPECT_EQ(standing.behind(), steps[i].behind);
    }
}

} // namespace
