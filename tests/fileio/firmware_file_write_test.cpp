/*
 * Checks what the two firmware file writers leave on disk: the exact bytes, mode 0600, and no file
 * at all after a partial write. Both run through the same successful cases. Their failures are
 * tested apart, since fileio_try_write_file returns -1 with errno set while FileIO_write_to_file
 * prints a message and exits with 1. The fixture gives each test a fresh folder and the path
 * target inside it.
 */
#include "fileio/file_io.h"

#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

namespace {

using ventorelle::test::Bytes;
using ventorelle::test::pattern_bytes;
using ventorelle::test::read_bytes;
using ventorelle::test::ScratchFolder;
using ventorelle::test::write_bytes;

using Writer = int (*)(const unsigned char *, std::size_t, const char *);

struct NamedWriter {
    const char *name;
    Writer write;
};

const NamedWriter kWriters[] = {
    {"fatal on failure", FileIO_write_to_file},
    {"reports failure", ventorelle::fileio_try_write_file},
};

// lstat looks at the name itself, so a link that points nowhere still counts as existing.
bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Masks off the file type bits; if lstat fails, the zeroed struct gives 0, which cannot pass for
// 0600.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class FirmwareFileWrite : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }
    ScratchFolder tmp;
    // Built from tmp, so it must be declared after it: members are initialised in declaration
    // order.
    std::string target = tmp.path("temp.bin");
};

struct WriteCase {
    const char *name;
    bool existing; // a longer file with mode 0644 is there before
    std::size_t count;
};

const WriteCase kWriteCases[] = {
    {"count 0 leaves an empty file", false, 0},
    {"count 0 truncates an existing file", true, 0},
    {"existing file is replaced and made private", true, 10},
    {"whole buffer", false, ventorelle::kFileIOCapacity},
};

TEST_F(FirmwareFileWrite, WritesExactlyTheBytesWithMode0600) {
    for (const NamedWriter &w : kWriters) {
        for (const WriteCase &c : kWriteCases) {
            SCOPED_TRACE(std::string(w.name) + ": " + c.name);
            ::unlink(target.c_str());
            // The unlink before this clears what the previous case left. An existing file gets
            // 4096 bytes and mode 0644, so an old tail or the old mode would show after writing 0
            // or 10 bytes.
            if (c.existing) {
                write_bytes(target, pattern_bytes(4096, 3));
                ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
            }
            const Bytes content = pattern_bytes(c.count);

            // For count 0 the vector's data() may be null, and the write must still succeed.
            EXPECT_EQ(w.write(content.data(), content.size(), target.c_str()), 0);

            EXPECT_EQ(read_bytes(target), content);
            EXPECT_EQ(mode_of(target), 0600U);
        }
    }
}

TEST_F(FirmwareFileWrite, PlantedLinkIsNotFollowed) {
    const std::string victim = tmp.path("victim");
    const Bytes kept = pattern_bytes(16);
    write_bytes(victim, kept);
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    const Bytes content = pattern_bytes(8, 5);

    // Cleared first, so that a stale ELOOP cannot pass for the writer's own.
    errno = 0;
    EXPECT_EQ(ventorelle::fileio_try_write_file(content.data(), content.size(), target.c_str()),
              -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(read_bytes(victim), kept);
}

// Opening a FIFO for writing would wait for a reader that never comes; in a
// child with an alarm, so that a fault ends the test instead of hanging it.
TEST_F(FirmwareFileWrite, FifoIsRefusedWithoutWaitingForAReader) {
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    const Bytes content = pattern_bytes(8);
    // Status 0 means refused, 2 anything else. A writer that waits is killed by SIGALRM after 30
    // seconds, which is not a normal exit and fails the expectation.
    EXPECT_EXIT(
        {
            ::alarm(30);
            const int result =
                ventorelle::fileio_try_write_file(content.data(), content.size(), target.c_str());
            std::_Exit(result == -1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FirmwareFileWrite, FileOfAnotherUserIsRefusedUntouched) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file away";
    }
    const Bytes theirs = pattern_bytes(32, 4);
    write_bytes(target, theirs);
    // Mode 0666 lets anyone write, so the mode cannot be the reason for the refusal; the owner is.
    // The unchanged content shows that the file was not truncated before it was refused.
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    const Bytes content = pattern_bytes(8);

    errno = 0;
    EXPECT_EQ(ventorelle::fileio_try_write_file(content.data(), content.size(), target.c_str()),
              -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(read_bytes(target), theirs);
}

TEST_F(FirmwareFileWrite, MissingFolderIsReported) {
    const std::string path = tmp.path("gone/temp.bin");
    const Bytes content = pattern_bytes(8);
    errno = 0;
    EXPECT_EQ(ventorelle::fileio_try_write_file(content.data(), content.size(), path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Lets at most `bytes` reach any file of this (child) process; a longer write
// then fails with EFBIG instead of a signal.
void limit_file_size(rlim_t bytes) {
    // The default action of SIGXFSZ would kill the child before write could return EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::abort();
    }
}

// Of 100,000 bytes only 4096 fit, so the write breaks off midway. The file goes even though it
// existed before, and errno must still be EFBIG after that removal.
TEST_F(FirmwareFileWrite, ShortWriteIsReportedAndLeavesNoFile) {
    write_bytes(target, pattern_bytes(64));
    const Bytes content = pattern_bytes(100'000);
    EXPECT_EXIT(
        {
            limit_file_size(4096);
            const int result =
                ventorelle::fileio_try_write_file(content.data(), content.size(), target.c_str());
            std::_Exit(result == -1 && errno == EFBIG ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(exists(target)) << "a partial firmware file was left behind";
}

using FirmwareFileWriteDeathTest = FirmwareFileWrite;

TEST_F(FirmwareFileWriteDeathTest, OpenFailuresAreFatal) {
    const Bytes content = pattern_bytes(8);
    const std::string missing = tmp.path("gone/temp.bin");
    EXPECT_EXIT(FileIO_write_to_file(content.data(), content.size(), missing.c_str()),
                ::testing::ExitedWithCode(1),
                "^Error opening file for writing: No such file or directory\n$");

    // The link points at a missing file: following it while creating would make victim, which the
    // last check rules out.
    ASSERT_EQ(::symlink(tmp.path("victim").c_str(), target.c_str()), 0);
    EXPECT_EXIT(FileIO_write_to_file(content.data(), content.size(), target.c_str()),
                ::testing::ExitedWithCode(1),
                "^Error opening file for writing: Too many levels of symbolic links\n$");
    EXPECT_FALSE(exists(tmp.path("victim")));
}

// The fatal writer has to remove the partial file before it exits, as the parent looks for it once
// the child is gone.
TEST_F(FirmwareFileWriteDeathTest, ShortWriteIsFatalAndLeavesNoFile) {
    write_bytes(target, pattern_bytes(64));
    const Bytes content = pattern_bytes(100'000);
    EXPECT_EXIT(
        {
            limit_file_size(4096);
            FileIO_write_to_file(content.data(), content.size(), target.c_str());
        },
        ::testing::ExitedWithCode(1), "^Error writing file: File too large\n$");
    EXPECT_FALSE(exists(target)) << "a partial firmware file was left behind";
}

} // namespace
