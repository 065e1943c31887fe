/*
 * Exercises the FileIO record, mostly through the function pointers it carries: creating it,
 * loading from a file or a pipe, appending, copying, and refusing null arguments. Expected bytes
 * come from pattern_bytes and are compared with the record's data through data_of. ScratchFolder
 * supplies paths where a test needs a real file or a missing one. Failures that end the process
 * run in a death-test child, whose exit code and stderr text are the result.
 */
#include "fileio/file_io.h"

#include "memory_limit.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

using ventorelle::test::Bytes;
using ventorelle::test::pattern_bytes;
using ventorelle::test::ScratchFolder;
using ventorelle::test::write_bytes;

Bytes data_of(const FileIO &r, std::size_t count) {
    return Bytes(r.data, r.data + count);
}

// The empty id of a new record would fail here on its size.
bool is_id(const char *id) {
    const std::string s(id);
    return s.size() == 18 &&
           s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
               std::string::npos;
}

TEST(FileIO, NewBufferHasFullCapacityAndNoNames) {
    ventorelle::FileIOPtr buf(createFileIO());
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(buf->file_id, "");
    EXPECT_EQ(buf->size, 0U);
    EXPECT_EQ(buf->chunk_count, 0U);
    EXPECT_EQ(buf->file_name, nullptr);
    EXPECT_EQ(buf->file_extension, nullptr);
    EXPECT_EQ(buf->file_path, nullptr);
    EXPECT_EQ(buf->load_fw, &FileIO_load_fw);
    EXPECT_EQ(buf->write_to_file, &FileIO_write_to_file);
    EXPECT_EQ(buf->copy_data, &FileIO_copy_data);
    EXPECT_EQ(buf->append_data, &FileIO_append_data);
    EXPECT_EQ(buf->file_close, &FileIO_file_close);
    // The download fills all of it in place; the sanitizer build checks the
    // bounds.
    std::memset(buf->data, 0x5A, ventorelle::kFileIOCapacity);
    EXPECT_EQ(buf->data[ventorelle::kFileIOCapacity - 1], 0x5A);
}

struct LoadCase {
    const char *file;
    std::size_t length;
    std::uint32_t chunks;
    const char *name, *extension;
};

const LoadCase kLoadCases[] = {
    {"empty.bin", 0, 0, "empty", "bin"},
    {"one.bin", 1, 1, "one", "bin"},
    {"mcu_fw.r7.bin", 252, 1, "mcu_fw.r7", "bin"},
    {"dsp.hex", 253, 2, "dsp", "hex"},
    {"twice.bin", 504, 2, "twice", "bin"},
    {"noext", 505, 3, "", ""}, // no dot: the whole path is the name
};

// One record loads every file in turn: each load replaces (and releases)
// what the one before left.
TEST(FileIO, LoadReadsWholeFileAndDescribesIt) {
    ScratchFolder tmp;
    ASSERT_TRUE(tmp.ok());
    ventorelle::FileIOPtr buf(createFileIO());
    ASSERT_NE(buf, nullptr);

    // A new seed per file gives different bytes, so content left from the previous load would not
    // match.
    unsigned seed = 1;
    for (const LoadCase &c : kLoadCases) {
        SCOPED_TRACE(c.file);
        const std::string path = tmp.path(c.file);
        const Bytes content = pattern_bytes(c.length, seed++);
        write_bytes(path, content);

        ASSERT_EQ(buf->load_fw(buf.get(), path.c_str()), 0);

        EXPECT_EQ(buf->size, c.length);
        EXPECT_EQ(buf->chunk_count, c.chunks);
        EXPECT_EQ(data_of(*buf, c.length), content);
        EXPECT_EQ(buf->data[c.length], 0) << "content is followed by a zero byte";
        EXPECT_TRUE(is_id(buf->file_id)) << buf->file_id;
        // An empty name in the table stands for the full path, which is known only once the folder
        // exists.
        EXPECT_STREQ(buf->file_name, *c.name != '\0' ? c.name : path.c_str());
        EXPECT_STREQ(buf->file_extension, c.extension);
        EXPECT_EQ(std::string(buf->file_path), tmp.dir() + "/");
    }
}

// A pipe has no length to seek to; its whole content still arrives, past the
// size of the first read buffer, and nothing lands beyond the buffer.
TEST(FileIO, LoadFromAStreamWithoutLength) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Bytes content = pattern_bytes(200'000);
    // The writing has to run beside the load: a pipe holds far less than 200,000 bytes by default,
    // so writing first in this thread would block. Closing the write end afterwards is what gives
    // the reader its end of file.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t w = ::write(fds[1], content.data() + done, content.size() - done);
            if (w <= 0) {
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        ::close(fds[1]);
    });
    ventorelle::FileIOPtr buf(createFileIO());
    ASSERT_NE(buf, nullptr);
    const std::string path = "/dev/fd/" + std::to_string(fds[0]);

    const int result = buf->load_fw(buf.get(), path.c_str());
    writer.join();
    ::close(fds[0]);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(buf->size, content.size());
    // 200,251 / 252 gives 794: 793 full chunks hold 199,836 bytes and the last one the remaining
    // 164.
    EXPECT_EQ(buf->chunk_count, (200'000U + 251) / 252);
    EXPECT_EQ(data_of(*buf, content.size()), content);
    EXPECT_EQ(buf->data[content.size()], 0);
}

// copy_data overwrites existing content and is bounded by size, not capacity: it returns 1 for a
// count above size and 0 otherwise, and size itself stays as it was.
TEST(FileIO, CopyIsRefusedBeyondSize) {
    ventorelle::FileIOPtr buf(createFileIO());
    ASSERT_NE(buf, nullptr);
    const Bytes first = pattern_bytes(10, 1);
    const Bytes second = pattern_bytes(11, 2);

    // A new buffer has size 0 whatever its capacity.
    EXPECT_EQ(buf->copy_data(buf.get(), second.data(), 1), 1);
    EXPECT_EQ(buf->copy_data(buf.get(), second.data(), 0), 0);

    ASSERT_EQ(buf->append_data(buf.get(), first.data(), first.size()), 0);
    EXPECT_EQ(buf->copy_data(buf.get(), second.data(), 11), 1);
    EXPECT_EQ(data_of(*buf, 10), first) << "a refused copy copies nothing";
    EXPECT_EQ(buf->copy_data(buf.get(), second.data(), 10), 0);
    EXPECT_EQ(data_of(*buf, 10), Bytes(second.begin(), second.begin() + 10));
    EXPECT_EQ(buf->size, 10U);
}

// The two patterns start with 2 and 10, so byte 0 would give away a swapped or overwritten piece.
// The append of 0 bytes succeeds and leaves size at 15.
TEST(FileIO, AppendKeepsOrder) {
    ventorelle::FileIOPtr buf(createFileIO());
    ASSERT_NE(buf, nullptr);
    const Bytes ten = pattern_bytes(10, 1);
    const Bytes five = pattern_bytes(5, 9);

    ASSERT_EQ(buf->append_data(buf.get(), ten.data(), ten.size()), 0);
    ASSERT_EQ(buf->append_data(buf.get(), five.data(), five.size()), 0);
    ASSERT_EQ(buf->append_data(buf.get(), five.data(), 0), 0);

    Bytes both = ten;
    both.insert(both.end(), five.begin(), five.end());
    EXPECT_EQ(buf->size, 15U);
    EXPECT_EQ(data_of(*buf, 15), both);
}

// A null record or source gives -1, even for a copy of 0 bytes, while closing reports EOF.
// destroyFileIO has no result, so the test asks just that it return.
TEST(FileIO, MissingRecordOrSourceIsRefused) {
    const Bytes some = pattern_bytes(4);
    ventorelle::FileIOPtr buf(createFileIO());
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(FileIO_copy_data(nullptr, some.data(), 0), -1);
    EXPECT_EQ(FileIO_append_data(nullptr, some.data(), 4), -1);
    EXPECT_EQ(FileIO_append_data(buf.get(), nullptr, 4), -1);
    EXPECT_EQ(buf->size, 0U);
    EXPECT_EQ(FileIO_load_fw(nullptr, "/dev/null"), -1);
    EXPECT_EQ(FileIO_file_close(nullptr), EOF);
    destroyFileIO(nullptr);
}

TEST(FileIODeathTest, LoadOfAMissingFileIsFatal) {
    ScratchFolder tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string path = tmp.path("absent.bin");
    ventorelle::FileIOPtr buf(createFileIO());
    ASSERT_NE(buf, nullptr);
    // Exiting does not unwind the child's stack, so its copy of tmp does not delete the folder the
    // parent still uses. The pattern is anchored at both ends: stderr must hold this one line and
    // nothing else.
    EXPECT_EXIT(buf->load_fw(buf.get(), path.c_str()), ::testing::ExitedWithCode(1),
                "^Error opening file for reading: No such file or directory\n$");
}

TEST(FileIODeathTest, LoadWithoutMemoryForTheContentIsFatal) {
    if (!ventorelle::test::kCanLimitMemory) {
        GTEST_SKIP() << "allocation failures cannot be provoked in this build";
    }
    ScratchFolder tmp;
    ASSERT_TRUE(tmp.ok());
    // A sparse file: large to allocate, nothing on disk.
    const std::string path = tmp.path("large.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
    // Made before the cap, so that the allocation that fails is the one for the 1 GiB of content.
    ventorelle::FileIOPtr buf(createFileIO());
    ASSERT_NE(buf, nullptr);

    EXPECT_EXIT(
        {
            ventorelle::test::cap_address_space();
            buf->load_fw(buf.get(), path.c_str());
        },
        ::testing::ExitedWithCode(1),
        "^Memory allocation failed for file read buffer: Cannot allocate memory\n$");
}

// Not fatal: the caller gets no buffer. The child's status says which.
TEST(FileIODeathTest, CreateWithoutMemoryGivesNoBuffer) {
    if (!ventorelle::test::kCanLimitMemory) {
        GTEST_SKIP() << "allocation failures cannot be provoked in this build";
    }
    // Status 7 stands for a null result and 8 for a buffer. _Exit ends the child without
    // destructors or exit handlers, which might want memory of their own.
    EXPECT_EXIT(
        {
            // Small allocations still succeed; the 1,000,001-byte one cannot.
            ventorelle::test::cap_address_space();
            std::_Exit(createFileIO() == nullptr ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
    // Here the heap is used up as well, so small allocations fail too and null must still come
    // back.
    EXPECT_EXIT(
        {
            ventorelle::test::exhaust_memory();
            std::_Exit(createFileIO() == nullptr ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
