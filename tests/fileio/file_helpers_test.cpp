/*
 * Checks helpers that cut a name, extension or folder out of a path, add ".bin" to it, or make an
 * id or file name. The path tests run tables of literal inputs through take(), which copies each
 * result and releases it. The tests that depend on the clock read it before and after the call, so
 * that a change of second does not fail them. The death tests use up the memory of a child process
 * and match its exit status and its whole standard error.
 */
#include "fileio/file_helpers.h"

#include "memory_limit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

using ventorelle::MallocText;

struct TextCase {
    const char *input;
    const char *expected;
};

// The string is built before the temporary MallocText is destroyed at the end of the statement, so
// the copy is complete when the owner lets go of the text.
std::string take(char *owned) {
    return MallocText(owned).get();
}

// The result is the text between the last separator and the last dot, so "mcu_fw.r7.bin" loses
// only ".bin". Without a separator, or without a dot after it, the input comes back whole, folder
// included.
TEST(FileHelpers, FileName) {
    const TextCase cases[] = {
        {"/opt/fw/mcu_fw.r7.bin", "mcu_fw.r7"},
        {"C:\\fw\\x.bin", "x"},
        {"/tmp/.bin", ""},
        {"fw.bin", "fw.bin"},   // no separator: the whole path
        {"/a.b/fw", "/a.b/fw"}, // last dot before the separator
        {"/opt/fw/mcu", "/opt/fw/mcu"},
        {"/opt\\fw/x.y", "x"}, // the later separator counts, whichever kind
        {"", ""},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(take(ventorelle::_get_file_name(c.input)), c.expected) << c.input;
    }
}

// Only the last dot counts and separators are ignored, which is why "/a.b/fw" gives "b/fw". Letter
// case is kept.
TEST(FileHelpers, FileExtension) {
    const TextCase cases[] = {
        {"fw.tar.bin", "bin"}, {"/a.b/fw", "b/fw"}, {"fw", ""},
        {"fw.", ""},           {".bin", "bin"},     {"C:\\fw\\x.BIN", "BIN"},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(take(ventorelle::_get_file_extension(c.input)), c.expected) << c.input;
    }
}

// The folder keeps its closing slash. Only "/" separates here, unlike in the file name helper, so
// a path with backslashes alone gives ".".
TEST(FileHelpers, FilePath) {
    const TextCase cases[] = {
        {"/tmp/x/fw.bin", "/tmp/x/"}, {"/fw.bin", "/"}, {"fw.bin", "."},
        {"C:\\fw\\x.bin", "."},       {"a/b/", "a/b/"},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(take(ventorelle::_get_file_path(c.input)), c.expected) << c.input;
    }
}

// The comparison is case-sensitive and looks only at the end, so "fw.BIN" and "/a.bin/fw" both get
// the suffix. A name that already has it must still come back as memory of its own, since take()
// releases it.
TEST(FileHelpers, BinExtension) {
    const TextCase cases[] = {
        {"fw", "fw.bin"},         {"fw.bin", "fw.bin"},           {"fw.BIN", "fw.BIN.bin"},
        {"fw.hex", "fw.hex.bin"}, {"/a.bin/fw", "/a.bin/fw.bin"}, {"", ".bin"},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(take(ventorelle::_set_bin_extension(c.input)), c.expected) << c.input;
    }
}

// An empty id would pass as well; the caller's length check rules that out.
bool from_charset(const std::string &id) {
    return id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
           std::string::npos;
}

TEST(FileHelpers, IdsDrawnWithinOneSecondAreEqual) {
    // A draw that straddles a second boundary proves nothing; draw again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const std::string first = ventorelle::_set_file_id();
        const std::string second = ventorelle::_set_file_id();
        // Equality is promised only within one second, so the clock is read again after both draws
        // and the pair is dropped if it moved. The first usable pair ends the test.
        if (std::time(nullptr) != before) {
            continue;
        }
        EXPECT_EQ(first, second);
        EXPECT_EQ(first.size(), 18U);
        EXPECT_TRUE(from_charset(first)) << first;
        return;
    }
    FAIL() << "every draw straddled a second boundary";
}

TEST(FileHelpers, IdIsOneProcessWideBuffer) {
    // EXPECT_EQ compares char pointers by address and not by text, so a change of second between
    // the two calls does not matter here.
    EXPECT_EQ(ventorelle::_set_file_id(), ventorelle::_set_file_id());
}

// Fourteen digits and ".bin" make the 18 characters that the test below expects.
std::string local_stamp(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S.bin", &tm);
    return text;
}

TEST(FileHelpers, BinFilenameIsTheLocalTime) {
    const std::time_t before = std::time(nullptr);
    const std::string name = take(ventorelle::set_bin_filename());
    const std::time_t after = std::time(nullptr);

    EXPECT_EQ(name.size(), 18U);
    // The second may change during the call, so the stamp of either clock reading is accepted.
    EXPECT_TRUE(name == local_stamp(before) || name == local_stamp(after)) << name;
}

// Each helper is run in a child with no memory left; the message must be
// exactly what perror prints, and the status 1.
struct AllocationCase {
    const char *name;
    char *(*helper)(const char *);
    const char *input;
    const char *message;
};

// Some helpers appear twice because the input decides which allocation fails: "fw.bin" has an
// extension to copy, while "fw" takes the path for an empty one, with a message of its own.
const AllocationCase kAllocationCases[] = {
    {"name", ventorelle::_get_file_name, "/opt/fw/mcu.bin",
     "Memory allocation failed for file name"},
    {"extension", ventorelle::_get_file_extension, "fw.bin",
     "Memory allocation failed for file extension"},
    {"no extension", ventorelle::_get_file_extension, "fw",
     "Memory allocation failed for empty file extension"},
    {"folder", ventorelle::_get_file_path, "/tmp/fw.bin", "Memory allocation failed for file path"},
    {"no folder", ventorelle::_get_file_path, "fw.bin",
     "Memory allocation failed for current directory"},
    {"bin extension", ventorelle::_set_bin_extension, "fw",
     "Memory allocation failed for new filename with .bin extension"},
};

TEST(FileHelpersDeathTest, NoMemoryIsFatalWithItsMessage) {
    if (!ventorelle::test::kCanLimitMemory) {
        GTEST_SKIP() << "allocation failures cannot be provoked in this build";
    }
    for (const AllocationCase &c : kAllocationCases) {
        SCOPED_TRACE(c.name);
        // perror adds a colon and the system's text for ENOMEM. The anchors reject any further
        // output before or after that line.
        const std::string expected = std::string("^") + c.message + ": Cannot allocate memory\n$";
        // The statement runs in a child process, so the parent keeps its memory and can go on to
        // the next row.
        EXPECT_EXIT(
            {
                ventorelle::test::exhaust_memory();
                c.helper(c.input);
            },
            ::testing::ExitedWithCode(1), expected);
    }
}

TEST(FileHelpersDeathTest, BinFilenameWithoutMemoryPrintsNoSystemText) {
    if (!ventorelle::test::kCanLimitMemory) {
        GTEST_SKIP() << "allocation failures cannot be provoked in this build";
    }
    // Unlike the helpers in the table, this one must end its line right after the message, so a
    // colon and system text would fail the match.
    EXPECT_EXIT(
        {
            ventorelle::test::exhaust_memory();
            ventorelle::set_bin_filename();
        },
        ::testing::ExitedWithCode(1), "^Memory allocation failed\n$");
}

} // namespace
