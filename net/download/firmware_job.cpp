#include "net/download/firmware_job.h"

#include "fileio/firmware_state.h"
#include "state/record_text.h"

#include <cstring>

namespace ventorelle {

FirmwareJob::~FirmwareJob() {
    if (buffer && firmware::fw_bin_rcv == buffer.get()) {
        firmware::fw_bin_rcv = nullptr;
    }
}

FileIO *renew_buffer(FirmwareJob &job) {
    // The old buffer goes first, so that two full buffers never coexist.
    if (firmware::fw_bin_rcv == job.buffer.get()) {
        firmware::fw_bin_rcv = nullptr;
    }
    job.buffer.reset();
    job.buffer.reset(createFileIO(firmware::buffer_capacity()));
    job.received = 0;
    job.digest.restart();
    job.sha256.reset();
    firmware::fw_bin_rcv = job.buffer.get();
    firmware::n = 0;
    return job.buffer.get();
}

void take_piece(FirmwareJob &job, std::span<const unsigned char> piece) {
    std::memcpy(job.buffer->data + job.received, piece.data(), piece.size());
    job.received += piece.size();
    // Hashed while the next piece is still on its way: the image is never
    // read whole a second time.
    job.digest.update(piece);
    firmware::n = static_cast<std::int32_t>(job.received);
}

void start_download(FirmwareJob &job, Processor processor) {
    forget_download(job);
    job.processor = processor;
    job.state = DownloadState::running;
}

bool fail_download(FirmwareJob &job, std::string_view why) {
    if (job.state == DownloadState::failed) {
        return false;
    }
    job.state = DownloadState::failed;
    job.reason = without_line_end(why);
    return true;
}

std::optional<StoredImage> stored_image(const FirmwareJob &job) {
    if (job.state != DownloadState::stored || !job.sha256) {
        return std::nullopt;
    }
    return StoredImage{job.processor, job.received, *job.sha256};
}

void forget_download(FirmwareJob &job) {
    job.state = DownloadState::none;
    job.reason.clear();
    job.sha256.reset();
}

InstallRefusal check_install(const FirmwareJob &job, Processor processor) {
    const auto image = stored_image(job);
    if (!image) {
        return InstallRefusal::no_download;
    }
    if (image->processor != processor) {
        return InstallRefusal::other_processor;
    }
    const auto now = sha256_of_work_file(firmware::bin_temp_path());
    if (!now || now->size != image->size || now->digest != image->sha256) {
        return InstallRefusal::file_changed;
    }
    return InstallRefusal::none;
}

} // namespace ventorelle
