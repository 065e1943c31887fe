#include "fileio/firmware_state.h"

#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

namespace fw = ventorelle::firmware;
using ventorelle::test::Bytes;
using ventorelle::test::pattern_bytes;
using ventorelle::test::read_bytes;
using ventorelle::test::ScratchFolder;

// The work folder is read from the environment once, on first use; this is
// the only test of the executable that uses it.
TEST(FirmwareState, DownloadPathEndsInTheTempFileOfTheWorkFolder) {
    ScratchFolder work;
    ASSERT_TRUE(work.ok());
    ASSERT_EQ(::setenv("VENTORELLE_WORK_DIR", work.dir().c_str(), 1), 0);

    EXPECT_EQ(fw::bin_temp_path(), work.path("temp.bin"));
    EXPECT_EQ(fw::bin_temp_path_http(), fw::bin_temp_path());

    // What a download does: a fresh current buffer, pieces copied in at n,
    // then the first n bytes written to the temp file.
    FileIO *buf = fw::renew_fw_bin_rcv();
    ASSERT_NE(buf, nullptr);
    const Bytes first = pattern_bytes(1024, 1);
    const Bytes second = pattern_bytes(300, 2);
    for (const Bytes *piece : {&first, &second}) {
        std::memcpy(buf->data + fw::n, piece->data(), piece->size());
        fw::n += static_cast<std::int32_t>(piece->size());
    }
    buf->size = static_cast<std::uint64_t>(fw::n);
    ASSERT_EQ(buf->write_to_file(buf->data, buf->size, fw::bin_temp_path_http().c_str()), 0);

    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(read_bytes(fw::bin_temp_path()), both);
}

TEST(FirmwareState, RenewingStartsAnEmptyBufferAndCount) {
    FileIO *old = fw::renew_fw_bin_rcv();
    ASSERT_NE(old, nullptr);
    old->size = 5;
    fw::n = 7;

    FileIO *fresh = fw::renew_fw_bin_rcv();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fw::fw_bin_rcv.get(), fresh);
    EXPECT_EQ(fresh->size, 0U);
    EXPECT_EQ(fw::n, 0);
}

} // namespace
