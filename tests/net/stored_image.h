// A firmware job left as a download that stored `image` leaves it, for tests
// of what comes after a download: the install and its checks.
#pragma once

#include "net/download/firmware_job.h"

#include <gtest/gtest.h>

#include <span>

namespace ventorelle::test {

inline void store_download(FirmwareJob &job, Processor processor,
                           std::span<const unsigned char> image) {
    start_download(job, processor);
    ASSERT_NE(renew_buffer(job), nullptr);
    take_piece(job, image);
    job.state = DownloadState::stored;
    job.sha256 = job.digest.finish();
}

} // namespace ventorelle::test
