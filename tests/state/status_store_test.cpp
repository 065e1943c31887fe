// The status file and the history on disk: the history keeps the newest
// entries and no more (trimmed a tenth past its limit, so that an append
// costs an append), sets a line cut by a crash aside at start, never keeps
// part of an append on a full disk, and neither file is ever written
// through something another user planted at its name.
#include "state/status_store.h"

#include "tests/fileio/scratch_folder.h"
#include "tests/support/small_disk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

namespace {

using namespace ventorelle;
using ventorelle::test::MountNamespace;
using ventorelle::test::Planted;
using ventorelle::test::ScratchFolder;
using ventorelle::test::SmallDisk;

// A file that cannot be opened also gives an empty string, so callers compare with text that is
// not empty or check for existence separately.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string numbered(std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    return text;
}

struct TrimCase {
    const char *name;
    std::size_t before; // lines already in the file
    std::size_t limit;
    std::string expected; // the whole file after one append of "new"
    friend void PrintTo(const TrimCase &c, std::ostream *os) { *os << c.name; }
};

class HistoryTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(HistoryTrim, KeepsTheNewestEntries) {
    const TrimCase &c = GetParam();
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    if (c.before > 0) {
        std::ofstream(folder.path("history.jsonl")) << numbered(0, c.before);
    }
    HistoryFile history(folder.dir(), c.limit);
    ASSERT_EQ(history.append("new"), 0);
    EXPECT_EQ(slurp(folder.path("history.jsonl")), c.expected);
    // No temporary file is left behind.
    EXPECT_FALSE(std::filesystem::exists(folder.path(".history.jsonl.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HistoryTrim,
    ::testing::Values(TrimCase{"first_entry", 0, 1000, "new\n"},
                      TrimCase{"below_the_limit", 3, 1000, numbered(0, 3) + "new\n"},
                      TrimCase{"reaches_the_limit", 999, 1000, numbered(0, 999) + "new\n"},
                      // Up to a tenth more waits for the next trim...
                      TrimCase{"full", 1000, 1000, numbered(0, 1000) + "new\n"},
                      TrimCase{"reaches_the_tenth_more", 1099, 1000, numbered(0, 1099) + "new\n"},
                      // ...and one more brings the file back to the limit.
                      TrimCase{"passes_the_tenth_more", 1100, 1000, numbered(101, 1100) + "new\n"},
                      // A file grown beyond (by hand, or an older limit)
                      // comes back to the limit at once.
                      TrimCase{"over_full", 1500, 1000, numbered(501, 1500) + "new\n"},
                      TrimCase{"limit_of_one", 5, 1, "new\n"}),
    [](const auto &row) { return std::string(row.param.name); });

// One writer over many appends, as the agent keeps it: the count it keeps
// trims at the same point as a fresh count would, and --history shows the
// newest `limit` whatever waits in the file for the next trim.
TEST(History, AWriterThatKeepsItsCountTrimsAtTheLimit) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    HistoryFile history(folder.dir(), 20);
    ASSERT_EQ(history.count(), 0);
    for (std::size_t i = 0; i < 22; ++i) {
        ASSERT_EQ(history.append("line " + std::to_string(i)), 0);
    }
    EXPECT_EQ(slurp(folder.path("history.jsonl")), numbered(0, 22));
    ASSERT_EQ(history.append("line 22"), 0);
    EXPECT_EQ(slurp(folder.path("history.jsonl")), numbered(3, 23));
    for (std::size_t i = 23; i < 45; ++i) {
        ASSERT_EQ(history.append("line " + std::to_string(i)), 0);
    }
    // Trimmed every third append since; one waits in the file for the next.
    EXPECT_EQ(slurp(folder.path("history.jsonl")), numbered(24, 45));
    const auto lines = read_history(folder.dir(), 20);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 20u);
    EXPECT_EQ(lines->front(), "line 25");
    EXPECT_EQ(lines->back(), "line 44");
    ASSERT_EQ(history.append("line 45"), 0);
    const auto shown = read_history(folder.dir(), 20);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->front(), "line 26");
}

// The count is the writer's own; a file changed behind its back (emptied,
// removed, or grown by hand) is counted again, never trusted.
TEST(History, AFileChangedByAnotherIsCountedAgain) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    HistoryFile history(folder.dir(), 10);
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(history.append("line " + std::to_string(i)), 0);
    }
    std::filesystem::remove(folder.path("history.jsonl"));
    ASSERT_EQ(history.append("after removal"), 0);
    EXPECT_EQ(slurp(folder.path("history.jsonl")), "after removal\n");
    // Grown by hand past the tenth more, and left without its last newline.
    std::ofstream(folder.path("history.jsonl"), std::ios::app) << numbered(0, 11) << "cut";
    ASSERT_EQ(history.append("new"), 0);
    EXPECT_EQ(slurp(folder.path("history.jsonl")), numbered(3, 11) + "cut\nnew\n");
}

TEST(History, ALineCutByACrashStaysApartFromTheNextEntry) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    std::ofstream(folder.path("history.jsonl")) << "whole\n{\"cut";
    ASSERT_EQ(HistoryFile(folder.dir()).append("new"), 0);
    EXPECT_EQ(slurp(folder.path("history.jsonl")), "whole\n{\"cut\nnew\n");
    const auto lines = read_history(folder.dir());
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"whole", "{\"cut", "new"}));
}

// What a start finds in the file, and what it leaves: a last line without
// its newline (a crash or power loss in the middle of an append) goes to the
// side file, whole, and the next entry starts a line of its own.
struct SetAsideCase {
    const char *name;
    std::string found;
    std::string kept;                    // the history after the start
    std::optional<std::string> set_side; // the side file, when one is made
    friend void PrintTo(const SetAsideCase &c, std::ostream *os) { *os << c.name; }
};

class HistorySetAside : public ::testing::TestWithParam<SetAsideCase> {};

TEST_P(HistorySetAside, AtStart) {
    const SetAsideCase &c = GetParam();
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    std::ofstream(folder.path("history.jsonl")) << c.found;
    HistoryFile history(folder.dir(), 20);
    ASSERT_EQ(history.count(), 0);
    EXPECT_EQ(slurp(folder.path("history.jsonl")), c.kept);
    EXPECT_EQ(history.set_aside(), c.set_side ? c.set_side->size() - 1 : 0u);
    if (c.set_side) {
        EXPECT_EQ(slurp(folder.path("history.jsonl.partial")), *c.set_side);
    } else {
        EXPECT_FALSE(std::filesystem::exists(folder.path("history.jsonl.partial")));
    }
    ASSERT_EQ(history.append("new"), 0);
    EXPECT_EQ(slurp(folder.path("history.jsonl")), c.kept + "new\n");
    const auto lines = read_history(folder.dir(), 20);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->back(), "new");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HistorySetAside,
    ::testing::Values(SetAsideCase{"whole_lines", "a\nb\n", "a\nb\n", std::nullopt},
                      SetAsideCase{"empty", "", "", std::nullopt},
                      SetAsideCase{"cut_after_whole_lines", "a\nb\n{\"cut", "a\nb\n", "{\"cut\n"},
                      SetAsideCase{"only_a_cut_line", "{\"ti", "", "{\"ti\n"},
                      // What a lost write of the disk leaves: zeros, no line end.
                      SetAsideCase{"zeros_after_a_whole_line", std::string("a\n\0\0\0", 5), "a\n",
                                   std::string("\0\0\0\n", 4)}),
    [](const auto &row) { return std::string(row.param.name); });

// A state folder full but for the last bytes of the file's last page: the
// entry fits only in part. The append fails, the file keeps no part of it,
// and once space is back the same writer appends it whole.
TEST(History, AnAppendOnAFullDiskLeavesNoPartialLine) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    const SmallDisk disk(folder.dir(), 64 << 10, 0700, MountNamespace::take_own);
    if (!disk.refusal().empty()) {
        GTEST_SKIP() << "no tmpfs of the test's own (needs root): " << disk.refusal();
    }
    const std::string before = std::string(4096 - 100 - 1, 'o') + "\n";
    std::ofstream(folder.path("history.jsonl")) << before;
    HistoryFile history(folder.dir(), 20);
    ASSERT_EQ(history.count(), 0);
    ASSERT_GT(disk.fill(), 0u);
    const std::string entry(300, 'e');
    EXPECT_EQ(history.append(entry), ENOSPC);
    EXPECT_EQ(slurp(folder.path("history.jsonl")), before);
    EXPECT_EQ(history.append(entry), ENOSPC);
    EXPECT_EQ(slurp(folder.path("history.jsonl")), before);
    disk.free_space();
    ASSERT_EQ(history.append(entry), 0);
    EXPECT_EQ(slurp(folder.path("history.jsonl")), before + entry + "\n");
}

TEST(History, MakesItsMissingFolderPrivateAndItsFileNotForEveryone) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string dir = folder.path("state/ventorelle");
    ASSERT_EQ(HistoryFile(dir).append("new"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((dir + "/history.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const auto lines = read_history(dir);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, std::vector<std::string>{"new"});
}

TEST(History, NoFileIsAnEmptyHistory) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    const auto lines = read_history(folder.dir());
    // A missing file gives an empty list, not an empty optional. The empty optional is kept for a
    // history that cannot be read, as the planted cases below expect.
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->empty());
}

struct PlantCase {
    const char *name;
    Planted what;
    friend void PrintTo(const PlantCase &c, std::ostream *os) { *os << c.name; }
};

class PlantedHistory : public ::testing::TestWithParam<PlantCase> {};

// The append fails with an error (which the agent logs once) and neither
// blocks on a FIFO nor writes through a link.
TEST_P(PlantedHistory, IsRefusedWithoutWritingThroughIt) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string name = folder.path("history.jsonl");
    const std::string target = folder.path("target");
    std::ofstream(target) << "target\n";
    ASSERT_TRUE(ventorelle::test::plant(GetParam().what, name, target));
    HistoryFile history(folder.dir());
    EXPECT_NE(history.count(), 0);
    EXPECT_NE(history.append("new"), 0);
    EXPECT_EQ(slurp(target), "target\n");
    EXPECT_FALSE(read_history(folder.dir()));
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedHistory,
                         ::testing::Values(PlantCase{"symlink", Planted::symlink},
                                           PlantCase{"fifo", Planted::fifo},
                                           PlantCase{"folder", Planted::folder}),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(StatusFile, ReplacesALinkPlantedAtItsNameInsteadOfFollowingIt) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string target = folder.path("target");
    std::ofstream(target) << "target\n";
    ASSERT_EQ(::symlink(target.c_str(), folder.path("status.json").c_str()), 0);
    ASSERT_EQ(replace_file_whole(folder.dir(), "status.json", "{}\n", 0644).error, 0);
    EXPECT_EQ(slurp(target), "target\n");
    EXPECT_EQ(slurp(folder.path("status.json")), "{}\n");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.path("status.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(StatusFile, IsNotWrittenInAFolderOthersCanChange) {
    ScratchFolder folder;
    ASSERT_TRUE(folder.ok());
    ASSERT_EQ(::chmod(folder.dir().c_str(), 0777), 0);
    EXPECT_EQ(replace_file_whole(folder.dir(), "status.json", "{}\n", 0644).error, EPERM);
    EXPECT_FALSE(std::filesystem::exists(folder.path("status.json")));
}

} // namespace
