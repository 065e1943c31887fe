// One firmware job, from the server's download request to the install: the
// processor it is for, the size the server announced, the firmware buffer
// and the bytes received into it, their SHA-256 fed as they arrive, and how
// the download ended. The command handling keeps the one job of the agent;
// the download fills it. The buffer globals of the firmware path
// (firmware::fw_bin_rcv, firmware::n) and the AppData download flags are set
// from it where they are due and are never read back.
//
// Used on the sync thread only; nothing here has a lock.
#pragma once

#include "fileio/file_io.h"
#include "fileio/sha256.h"
#include "state/processor.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ventorelle {

enum class DownloadState : std::uint8_t {
    none,    // no download yet, or its image was used up or discarded
    running, // the download is under way
    stored,  // the whole file was received and written to the temp file
    failed,  // the download ended without a file
};

struct FirmwareJob {
    Processor processor = Processor::mcu;
    // The file size the server announced with its request; 0: none. The
    // download must deliver exactly this many bytes when it is not 0.
    std::uint64_t announced_size = 0;

    // The firmware buffer and the bytes received into it so far.
    FileIOPtr buffer;
    std::size_t received = 0;
    // SHA-256 of the bytes received, fed piece by piece; finished into
    // `sha256` once the download has ended.
    Sha256Stream digest;
    std::optional<Sha256> sha256;

    DownloadState state = DownloadState::none;
    // Why the download failed: the first reason given.
    std::string reason;

    FirmwareJob() = default;
    FirmwareJob(const FirmwareJob &) = delete;
    FirmwareJob &operator=(const FirmwareJob &) = delete;
    // A job that goes away takes fw_bin_rcv with it when it points there.
    ~FirmwareJob();
};

// Makes a new firmware buffer (firmware::buffer_capacity() bytes) the job's,
// releasing the old one first, and starts the count and the digest over;
// fw_bin_rcv and n follow. Returns the buffer, or nullptr when memory is
// short.
FileIO *renew_buffer(FirmwareJob &job);

// Copies a piece that fits the buffer behind the bytes received, counts it
// and feeds it to the digest; n follows.
void take_piece(FirmwareJob &job, std::span<const unsigned char> piece);

// A new download for `processor` begins: what an earlier one left (its
// image, its outcome) is forgotten.
void start_download(FirmwareJob &job, Processor processor);

// Fails the download; the first reason given is the one kept. False when it
// had failed already.
bool fail_download(FirmwareJob &job, std::string_view why);

// The image whose file was stored, if the job holds one: its digest and size.
struct StoredImage {
    Processor processor;
    std::uint64_t size;
    Sha256 sha256;
};
std::optional<StoredImage> stored_image(const FirmwareJob &job);

// Forgets the job's image and outcome; the buffer stays until the next
// download replaces it.
void forget_download(FirmwareJob &job);

enum class InstallRefusal {
    none,            // the temp file holds what this run downloaded for the device
    no_download,     // no download has succeeded in this run since the last update
    other_processor, // the download was for the other processor
    file_changed,    // the temp file is missing, not ours, or not what was written
};

// Whether the temp file may be installed on `processor` now: the job must
// hold an image stored for it, and the file on disk must still be that
// image, byte for byte (it is read back and hashed: a file swapped since
// the download is never installed).
InstallRefusal check_install(const FirmwareJob &job, Processor processor);

} // namespace ventorelle
