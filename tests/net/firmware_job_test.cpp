// The firmware job record: its buffer, count and digest as pieces arrive, the
// buffer globals that follow it, and the check right before an install.
#include "net/download/firmware_job.h"

#include "fileio/firmware_state.h"
#include "tests/fileio/scratch_folder.h"
#include "tests/net/stored_image.h"
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

namespace fw = ventorelle::firmware;
using ventorelle::DownloadState;
using ventorelle::FirmwareJob;
using ventorelle::InstallRefusal;
using ventorelle::Processor;
using ventorelle::test::Bytes;
using ventorelle::test::pattern_bytes;
using ventorelle::test::write_bytes;

TEST(FirmwareJob, PiecesLandInOrderAndTheDigestFollowsThem) {
    FirmwareJob job;
    FileIO *buf = ventorelle::renew_buffer(job);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(fw::fw_bin_rcv, buf);
    EXPECT_EQ(fw::n, 0);
    const Bytes first = pattern_bytes(1024, 1);
    const Bytes second = pattern_bytes(300, 2);
    ventorelle::take_piece(job, first);
    ventorelle::take_piece(job, second);

    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(job.received, both.size());
    EXPECT_EQ(fw::n, static_cast<std::int32_t>(both.size()));
    EXPECT_EQ(Bytes(buf->data, buf->data + job.received), both);
    EXPECT_EQ(job.digest.finish(), ventorelle::sha256(both));
}

TEST(FirmwareJob, RenewingStartsAnEmptyBufferCountAndDigest) {
    FirmwareJob job;
    FileIO *old = ventorelle::renew_buffer(job);
    ASSERT_NE(old, nullptr);
    ventorelle::take_piece(job, pattern_bytes(7, 1));
    old->size = 5;

    FileIO *fresh = ventorelle::renew_buffer(job);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(job.buffer.get(), fresh);
    EXPECT_EQ(fw::fw_bin_rcv, fresh);
    EXPECT_EQ(fresh->size, 0U);
    EXPECT_EQ(job.received, 0U);
    EXPECT_EQ(fw::n, 0);
    EXPECT_EQ(job.digest.finish(), ventorelle::sha256({}));
}

// fw_bin_rcv never points into a job that is gone.
TEST(FirmwareJob, JobThatGoesAwayLeavesNoBufferBehindItsName) {
    {
        FirmwareJob job;
        ASSERT_NE(ventorelle::renew_buffer(job), nullptr);
        ASSERT_EQ(fw::fw_bin_rcv, job.buffer.get());
    }
    EXPECT_EQ(fw::fw_bin_rcv, nullptr);
}

TEST(FirmwareJob, FirstReasonOfAFailureIsKept) {
    FirmwareJob job;
    ventorelle::start_download(job, Processor::dsp);
    EXPECT_EQ(job.state, DownloadState::running);
    EXPECT_TRUE(ventorelle::fail_download(job, "status 404"));
    EXPECT_FALSE(ventorelle::fail_download(job, "connection closed before a response"));
    EXPECT_EQ(job.reason, "status 404");
    EXPECT_FALSE(ventorelle::stored_image(job));
}

// The check right before an install: only the image this run downloaded for
// that processor, byte for byte as it was written.
struct InstallCase {
    const char *name;
    int downloaded_for; // -1: no download noted
    int install_on;
    void (*tamper)(const std::string &temp, const Bytes &image);
    InstallRefusal expected;
    bool needs_root;
};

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
    const std::string expected = ventorelle::test::work_folder().path("temp.bin");
    const std::string &temp = fw::bin_temp_path();
    ASSERT_EQ(temp, expected);
    fw::remove_temp_file();
    FirmwareJob job;
    const Bytes image = pattern_bytes(70001, 5);
    ASSERT_EQ(ventorelle::fileio_try_write_file(image.data(), image.size(), temp.c_str()), 0);
    if (c.downloaded_for >= 0) {
        ventorelle::test::store_download(
            job, ventorelle::processor_from_device_number(c.downloaded_for), image);
    }
    c.tamper(temp, image);

    {
        ventorelle::test::Watchdog watchdog; // a FIFO must not hold the check
        EXPECT_EQ(
            ventorelle::check_install(job, ventorelle::processor_from_device_number(c.install_on)),
            c.expected);
    }
    ventorelle::forget_download(job);
    fw::remove_temp_file();
    struct stat st {};
    EXPECT_NE(::lstat(temp.c_str(), &st), 0);
    EXPECT_EQ(
        ventorelle::check_install(job, ventorelle::processor_from_device_number(c.install_on)),
        InstallRefusal::no_download);
}

using R = InstallRefusal;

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
                        ASSERT_EQ(::symlink(copy.c_str(), temp.c_str()), 0);
                    },
                    R::file_changed, false},
        InstallCase{"fifo", 0, 0,
                    [](const std::string &temp, const Bytes &) {
                        ::unlink(temp.c_str());
                        ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
                    },
                    R::file_changed, false},
        InstallCase{"same_bytes_owned_by_another_user", 0, 0,
                    [](const std::string &temp, const Bytes &) {
                        ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
                    },
                    R::file_changed, true}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
