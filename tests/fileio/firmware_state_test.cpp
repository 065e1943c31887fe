/*
 * Follows a firmware image from the download buffer to the temp file and on to the check that
 * allows its install. The current buffer fw_bin_rcv, the byte count n, the noted download and the
 * temp path outlive a single test, so tests reset what they depend on. work() has to run before
 * the path is first asked for. The install cases share one body and differ in the processors and
 * in a tamper step between noting the download and checking it.
 */
#include "fileio/firmware_state.h"

#include "scratch_folder.h"
#include "tests/support/watchdog.h"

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
using ventorelle::test::ScratchFolder;
using ventorelle::test::write_bytes;

// The work folder is read from the environment once, on first use, so the
// executable's tests share one folder for their whole run.
const ScratchFolder &work() {
    static const ScratchFolder folder;
    // The 1 lets this replace a value already in the environment. As statics, both lines run once,
    // in this order, and the folder lasts until the program ends.
    static const bool set = ::setenv("VENTORELLE_WORK_DIR", folder.dir().c_str(), 1) == 0;
    // A failing ASSERT returns without a value, which a function with a result cannot do; hence
    // EXPECT.
    EXPECT_TRUE(folder.ok() && set);
    return folder;
}

TEST(FirmwareState, DownloadPathEndsInTheTempFileOfTheWorkFolder) {
    const std::string expected = work().path("temp.bin");
    EXPECT_EQ(fw::bin_temp_path(), expected);
    EXPECT_EQ(fw::bin_temp_path_http(), fw::bin_temp_path());

    // What a download does: a fresh current buffer, pieces copied in at n,
    // then the first n bytes written to the temp file.
    FileIO *buf = fw::renew_fw_bin_rcv();
    ASSERT_NE(buf, nullptr);
    const Bytes first = pattern_bytes(1024, 1);
    const Bytes second = pattern_bytes(300, 2);
    for (const Bytes *piece : {&first, &second}) {
        // n is both write position and total: the pieces land at 0 and 1024, and n ends at 1324.
        // Copying straight into data does not touch size, so size is taken from n afterwards.
        std::memcpy(buf->data + fw::n, piece->data(), piece->size());
        fw::n += static_cast<std::int32_t>(piece->size());
    }
    buf->size = static_cast<std::uint64_t>(fw::n);
    ASSERT_EQ(buf->write_to_file(buf->data, buf->size, fw::bin_temp_path_http().c_str()), 0);

    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(read_bytes(fw::bin_temp_path()), both);
    ::unlink(fw::bin_temp_path().c_str());
}

TEST(FirmwareState, Sha256OfAKnownText) {
    const std::string abc = "abc";
    const auto digest = fw::sha256({reinterpret_cast<const unsigned char *>(abc.data()), 3});
    ASSERT_TRUE(digest);
    std::string hex;
    for (unsigned char b : *digest) {
        static const char digits[] = "0123456789abcdef";
        // High four bits first: 0xba gives b, then a.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The check right before an install: only the image this run downloaded for
// that processor, byte for byte as it was written.
struct InstallCase {
    const char *name;
    int downloaded_for; // -1: no download noted
    int install_on;
    // Runs after the image is written and, if asked for, noted, just before the check.
    void (*tamper)(const std::string &temp, const Bytes &image);
    fw::InstallRefusal expected;
    bool needs_root;
};

// GoogleTest finds this by the argument's type and prints the case name instead of raw bytes.
void PrintTo(const InstallCase &c, std::ostream *os) {
    *os << c.name;
}

void leave_alone(const std::string &, const Bytes &) {}

class InstallCheckTest : public testing::TestWithParam<InstallCase> {};

TEST_P(InstallCheckTest, RefusesAllButTheImageDownloadedForTheProcessor) {
    const InstallCase &c = GetParam();
    if (c.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "giving the file to another user needs root";
    }
    // The folder first: the path follows it from its first use on.
    const std::string expected = work().path("temp.bin");
    const std::string &temp = fw::bin_temp_path();
    ASSERT_EQ(temp, expected);
    // Cases share the temp path and the noted download, so whatever an earlier one left must be
    // cleared first.
    fw::discard_temp_file();
    const Bytes image = pattern_bytes(70001, 5);
    ASSERT_EQ(ventorelle::fileio_try_write_file(image.data(), image.size(), temp.c_str()), 0);
    // With -1 the file is there but not noted, so its presence alone must not be enough.
    if (c.downloaded_for >= 0) {
        fw::note_download(ventorelle::processor_from_device_number(c.downloaded_for), image);
    }
    c.tamper(temp, image);

    {
        ventorelle::test::Watchdog watchdog; // a FIFO must not hold the check
        EXPECT_EQ(fw::check_install(ventorelle::processor_from_device_number(c.install_on)),
                  c.expected);
    }
    fw::discard_temp_file();
    struct stat st {};
    // lstat does not follow links, so a leftover link would be found too. The second check shows
    // that discarding also forgets the download.
    EXPECT_NE(::lstat(temp.c_str(), &st), 0);
    EXPECT_EQ(fw::check_install(ventorelle::processor_from_device_number(c.install_on)),
              fw::InstallRefusal::no_download);
}

using R = fw::InstallRefusal;

// Device number 0 selects the MCU; 1 and 7 both select the DSP, so an image noted for 7 may go on
// 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallCheckTest,
    testing::Values(
        InstallCase{"mcu_image_on_the_mcu", 0, 0, leave_alone, R::none, false},
        InstallCase{"dsp_image_on_the_dsp", 1, 1, leave_alone, R::none, false},
        InstallCase{"any_other_device_number_is_the_dsp", 7, 1, leave_alone, R::none, false},
        InstallCase{"nothing_downloaded", -1, 0, leave_alone, R::no_download, false},
        InstallCase{"dsp_image_on_the_mcu", 1, 0, leave_alone, R::other_processor, false},
        InstallCase{"mcu_image_on_the_dsp", 0, 1, leave_alone, R::other_processor, false},
        InstallCase{"one_byte_changed", 0, 0,
                    [](const std::string &temp, const Bytes &image) {
                        Bytes changed = image;
                        // Flips one bit and keeps the length at 70,001, so a comparison of sizes
                        // would not notice.
                        changed[35000] ^= 1;
                        write_bytes(temp, changed);
                    },
                    R::file_changed, false},
        InstallCase{"one_byte_added", 0, 0,
                    [](const std::string &temp, const Bytes &image) {
                        Bytes longer = image;
                        longer.push_back(0);
                        write_bytes(temp, longer);
                    },
                    R::file_changed, false},
        InstallCase{"cut_short", 1, 1,
                    [](const std::string &temp, const Bytes &) {
                        // What remains is still a true beginning of the image, so comparing just
                        // the bytes present would not notice.
                        ASSERT_EQ(::truncate(temp.c_str(), 1000), 0);
                    },
                    R::file_changed, false},
        InstallCase{"removed", 1, 1,
                    [](const std::string &temp, const Bytes &) { ::unlink(temp.c_str()); },
                    R::file_changed, false},
        InstallCase{"link_to_the_same_bytes", 0, 0,
                    [](const std::string &temp, const Bytes &image) {
                        const std::string copy = temp + ".copy";
                        write_bytes(copy, image);
                        ::unlink(temp.c_str());
                        // Reading through the link gives the right bytes; the refusal has to come
                        // from its being a link.
                        ASSERT_EQ(::symlink(copy.c_str(), temp.c_str()), 0);
                    },
                    R::file_changed, false},
        InstallCase{"fifo", 0, 0,
                    [](const std::string &temp, const Bytes &) {
                        ::unlink(temp.c_str());
                        // Opening a FIFO for reading normally waits for a writer, and none comes
                        // here.
                        ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
                    },
                    R::file_changed, false},
        InstallCase{"same_bytes_owned_by_another_user", 0, 0,
                    [](const std::string &temp, const Bytes &) {
                        // The bytes stay the same; the owner is the difference.
                        ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
                    },
                    R::file_changed, true}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(FirmwareState, RenewingStartsAnEmptyBufferAndCount) {
    FileIO *old = fw::renew_fw_bin_rcv();
    ASSERT_NE(old, nullptr);
    // Non-zero values, so that the zeros expected below have to come from the renewal.
    old->size = 5;
    fw::n = 7;

    FileIO *fresh = fw::renew_fw_bin_rcv();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fw::fw_bin_rcv.get(), fresh);
    EXPECT_EQ(fresh->size, 0U);
    EXPECT_EQ(fw::n, 0);
}

} // namespace
