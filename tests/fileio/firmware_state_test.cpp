#include "fileio/firmware_state.h"

#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

namespace fw = ventorelle::firmware;
using ventorelle::test::Bytes;
using ventorelle::test::pattern_bytes;
using ventorelle::test::read_bytes;

TEST(FirmwareState, DownloadPathEndsInTheTempFileOfTheWorkFolder) {
    const std::string expected = ventorelle::test::work_folder().path("temp.bin");
    EXPECT_EQ(fw::bin_temp_path(), expected);
    EXPECT_EQ(fw::bin_temp_path_http(), fw::bin_temp_path());

    // What a download does with a buffer of the firmware path's capacity:
    // pieces copied in, then the first bytes written to the temp file.
    const ventorelle::FileIOPtr buf(createFileIO(fw::buffer_capacity()));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->capacity, ventorelle::kFileIOCapacity);
    const Bytes first = pattern_bytes(1024, 1);
    const Bytes second = pattern_bytes(300, 2);
    std::memcpy(buf->data, first.data(), first.size());
    std::memcpy(buf->data + first.size(), second.data(), second.size());
    buf->size = first.size() + second.size();
    ASSERT_EQ(buf->write_to_file(buf->data, buf->size, fw::bin_temp_path_http().c_str()), 0);

    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(read_bytes(fw::bin_temp_path()), both);

    fw::remove_temp_file();
    struct stat st {};
    EXPECT_NE(::lstat(fw::bin_temp_path().c_str(), &st), 0);
    // A missing file is no error.
    fw::remove_temp_file();
}

} // namespace
