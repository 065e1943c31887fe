// The checks behind every file the agent opens in its work folder: which
// folders it trusts, what it refuses to open there (without blocking), and
// the modes it leaves on what it opened.
#include "state/work_files.h"

#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using ventorelle::test::Watchdog;

namespace {

// A uid that owns nothing on the machine: a stranger's.
constexpr uid_t kStranger = 65534;

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat, so a planted link is described itself and not its target. The file type bits stay in
// the result; callers that want just the permissions mask it with 07777. A missing path gives 0.
mode_t mode_of(const fs::path &p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

// Gives each test its own root folder with a well-behaved work folder inside. Files that must stay
// untouched are placed beside the work folder, in root_, so writing to them means having left it.
class WorkFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/ventorelle-workfiles-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        work_ = root_ / "work";
        fs::create_directory(work_);
        ::chmod(work_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The effective user decides whether chown to another user is allowed, so the cases that need
    // it are skipped when this is false.
    static bool root() { return ::geteuid() == 0; }

    fs::path root_;
    fs::path work_;
};

// Folders as another user could leave them.
struct FolderCase {
    const char *name;
    void (*make)(const fs::path &folder, const fs::path &elsewhere);
    const char *distrust; // the reason, or nullptr for a trusted folder
    int open_errno;       // errno of an open inside it, 0 when it succeeds
    bool needs_root;
};

void PrintTo(const FolderCase &c, std::ostream *os) {
    *os << c.name;
}

// The umask takes bits away when a folder is created, so the mode is set again with chmod. Under
// umask 022 a folder meant to be 0777 would otherwise end as 0755 and the case would test an
// acceptable folder.
void make_with_mode(const fs::path &folder, mode_t mode) {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
}

class FolderCheckTest : public WorkFilesTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderCheckTest, JudgesTheFolderAndEveryOpenInIt) {
    const FolderCase &c = GetParam();
    if (c.needs_root && !root()) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    const fs::path folder = root_ / "folder";
    // Serves as the target of the symbolic link case; the other makers ignore it. It is a good
    // folder itself, so the refusal can only be due to the link.
    const fs::path elsewhere = root_ / "elsewhere";
    make_with_mode(elsewhere, 0755);
    c.make(folder, elsewhere);

    struct stat st {};
    // With stat a link would be judged by the folder behind it and would pass.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    const char *why = ventorelle::folder_distrust(st);
    if (c.distrust == nullptr) {
        EXPECT_EQ(why, nullptr) << why;
    } else {
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.distrust);
    }

    errno = 0;
    // The same folder is judged a second time through a real open, so the reason given by
    // folder_distrust and the behaviour of open_work_file cannot drift apart unnoticed.
    const int fd = ventorelle::open_work_file((folder / "status.json").c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Saved before close and the checks, which may change errno.
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    // errno means something only after a failure, so a successful open counts as 0 whatever the
    // variable holds.
    EXPECT_EQ(fd >= 0 ? 0 : error, c.open_errno) << std::strerror(error);
    // Nothing was written where the link points.
    EXPECT_FALSE(fs::exists(elsewhere / "status.json"));
}

// The sticky bit earns no exception: 01777 is refused like 0777. Folders with a bad mode or owner
// give EPERM, while a link or a regular file in the folder's place gives ENOTDIR.
INSTANTIATE_TEST_SUITE_P(
    Folders, FolderCheckTest,
    ::testing::Values(
        FolderCase{"own_0755", [](const fs::path &f, const fs::path &) { make_with_mode(f, 0755); },
                   nullptr, 0, false},
        FolderCase{"own_0700", [](const fs::path &f, const fs::path &) { make_with_mode(f, 0700); },
                   nullptr, 0, false},
        FolderCase{"writable_by_all",
                   [](const fs::path &f, const fs::path &) { make_with_mode(f, 0777); },
                   "is writable by all users", EPERM, false},
        FolderCase{"writable_by_all_and_sticky",
                   [](const fs::path &f, const fs::path &) { make_with_mode(f, 01777); },
                   "is writable by all users", EPERM, false},
        FolderCase{"writable_by_its_group",
                   [](const fs::path &f, const fs::path &) { make_with_mode(f, 0775); },
                   "is writable by its group", EPERM, false},
        FolderCase{"symbolic_link_to_a_good_folder",
                   [](const fs::path &f, const fs::path &e) { fs::create_directory_symlink(e, f); },
                   // O_DIRECTORY | O_NOFOLLOW meets the link itself.
                   "is a symbolic link", ENOTDIR, false},
        FolderCase{"regular_file",
                   [](const fs::path &f, const fs::path &) { std::ofstream(f) << "x"; },
                   "is not a folder", ENOTDIR, false},
        FolderCase{"owned_by_another_user",
                   [](const fs::path &f, const fs::path &) {
                       make_with_mode(f, 0755);
                       // Root may open files in a stranger's folder regardless of its mode, so the
                       // EPERM expected here has to come from the owner check and not from the
                       // kernel's permissions. A failed ASSERT leaves just this lambda, not the
                       // test.
                       ASSERT_EQ(::chown(f.c_str(), kStranger, kStranger), 0);
                   },
                   "belongs to another user", EPERM, true}),
    [](const auto &p) { return std::string(p.param.name); });

// What another user could plant at a file's name in a trusted folder: each is
// refused at once, for reading and for writing, and left as it was.
struct PlantCase {
    const char *name;
    void (*plant)(const fs::path &at, const fs::path &victim);
    int expected_errno;
    bool needs_root;
};

void PrintTo(const PlantCase &c, std::ostream *os) {
    *os << c.name;
}

class PlantedFileTest : public WorkFilesTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedFileTest, IsRefusedWithoutBlockingAndLeftAlone) {
    const PlantCase &c = GetParam();
    if (c.needs_root && !root()) {
        GTEST_SKIP() << "planting a file of another user or a device needs root";
    }
    const fs::path at = work_ / "Ventorelle_Version.json";
    const fs::path victim = root_ / "victim";
    std::ofstream(victim) << "precious";
    c.plant(at, victim);
    // Includes the file type, so the comparison at the end notices a plant that was replaced as
    // well as one whose permissions were changed.
    const mode_t before = mode_of(at);

    // Covers truncating, appending and reading, because the plain system call treats them
    // differently: a folder, for example, can be opened with O_RDONLY but not for writing.
    for (const int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT | O_APPEND, O_RDONLY}) {
        SCOPED_TRACE(testing::Message() << "flags 0" << std::oct << flags);
        // An open that blocked on the FIFO would not return by itself, as no other process opens
        // the other end, so each round runs under a watchdog.
        Watchdog watchdog;
        errno = 0;
        const int fd = ventorelle::open_work_file(at.c_str(), flags, 0644);
        const int error = errno;
        EXPECT_EQ(fd, -1);
        if (fd >= 0) {
            ::close(fd);
        }
        EXPECT_EQ(error, c.expected_errno) << std::strerror(error);
        // The stdio variant must refuse the same plants. It is tried in each round with mode "w",
        // which would empty a file if it got through.
        FILE *f = ventorelle::fopen_work_file(at.c_str(), "w", 0644);
        EXPECT_EQ(f, nullptr);
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    EXPECT_EQ(mode_of(at), before);
    EXPECT_EQ(slurp(victim), "precious");
}

// Each plant has one error for all three flag sets. This takes more than passing on what open
// says: opening a FIFO for writing without blocking and without a reader fails with ENXIO, yet
// EINVAL is expected.
INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedFileTest,
    ::testing::Values(
        PlantCase{"fifo", [](const fs::path &at, const fs::path &) { ::mkfifo(at.c_str(), 0666); },
                  EINVAL, false},
        PlantCase{"folder", [](const fs::path &at, const fs::path &) { fs::create_directory(at); },
                  EISDIR, false},
        PlantCase{
            "symbolic_link",
            [](const fs::path &at, const fs::path &victim) { fs::create_symlink(victim, at); },
            ELOOP, false},
        PlantCase{"file_of_another_user",
                  [](const fs::path &at, const fs::path &) {
                      std::ofstream(at) << "planted";
                      ASSERT_EQ(::chown(at.c_str(), kStranger, kStranger), 0);
                      ::chmod(at.c_str(), 0666);
                  },
                  EPERM, true},
        PlantCase{"device",
                  [](const fs::path &at, const fs::path &) {
                      ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)); // like /dev/null
                  },
                  EINVAL, true}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(WorkFilesTest, FileOfAnotherUserKeepsItsContentWhenRefused) {
    if (!root()) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const fs::path at = work_ / "temp.bin";
    std::ofstream(at) << "planted image";
    ASSERT_EQ(::chown(at.c_str(), kStranger, kStranger), 0);
    // O_TRUNC given to the first open would empty the file before its owner could be checked. The
    // content below therefore shows that the check comes before the truncation, which the planted
    // cases do not, as they compare the victim's text and the plant's mode.
    EXPECT_EQ(ventorelle::open_work_file(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), -1);
    EXPECT_EQ(slurp(at), "planted image");
}

// The mode asked for is what a file opened for writing ends with, whatever the
// umask and whatever mode it had; a file opened for reading keeps its mode.
struct ModeCase {
    const char *name;
    mode_t umask_bits;
    // Signed, unlike mode_t, so that -1 can stand for "no file".
    int existing_mode; // -1: no file before
    int flags;
    mode_t asked;
    mode_t expected;
};

void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << c.name;
}

class ModeTest : public WorkFilesTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, OpenedFileHasTheAskedMode) {
    const ModeCase &c = GetParam();
    const fs::path at = work_ / "file";
    if (c.existing_mode >= 0) {
        std::ofstream(at) << "old";
        ::chmod(at.c_str(), static_cast<mode_t>(c.existing_mode));
    }
    // The umask belongs to the whole process, so it is put back right after the open and before
    // the ASSERT, which could otherwise leave the test with the changed value. umask does not
    // touch errno, so the message still shows the error of the open.
    const mode_t old_umask = ::umask(c.umask_bits);
    const int fd = ventorelle::open_work_file(at.c_str(), c.flags, c.asked);
    ::umask(old_umask);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Blocking again: the descriptor is an ordinary one.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
    EXPECT_EQ(mode_of(at) & 07777, c.expected);
}

// A plain open would miss several rows. Under umask 077 a new file asked for as 0644 would get
// 0600, and a file that already exists would keep its 0666, 0644 or 0755, since the mode argument
// counts only at creation. The read row asks for 0 and must leave 0604 alone.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(
        ModeCase{"new_status_file_under_umask_077", 077, -1, O_WRONLY | O_CREAT | O_TRUNC, 0644,
                 0644},
        ModeCase{"new_lock_file_under_umask_0", 0, -1, O_RDWR | O_CREAT | O_TRUNC, 0640, 0640},
        ModeCase{"status_file_that_was_0666", 0, 0666, O_WRONLY | O_CREAT | O_TRUNC, 0644, 0644},
        ModeCase{"debug_log_that_was_0644", 022, 0644, O_RDWR | O_CREAT | O_APPEND, 0600, 0600},
        ModeCase{"temp_file_that_was_0755", 022, 0755, O_WRONLY | O_CREAT | O_TRUNC, 0600, 0600},
        ModeCase{"file_read_keeps_its_mode", 022, 0604, O_RDONLY, 0, 0604}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
