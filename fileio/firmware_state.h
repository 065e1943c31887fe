// The process-wide state of the firmware path: the buffer that the current
// download fills, the count of bytes received into it, the temp firmware
// file that the download writes and the update installs and removes, and
// what this run knows about the image in that file.
//
// Used on the sync thread only; nothing here has a lock. The names sit in a
// namespace of their own so that the short `n` cannot clash with locals.
#pragma once

#include "fileio/file_io.h"
#include "state/processor.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ventorelle::firmware {

// The current firmware buffer. Owning: putting a new buffer here releases the
// one it replaces.
extern ventorelle::FileIOPtr fw_bin_rcv;

// Firmware bytes received into fw_bin_rcv so far.
extern std::int32_t n;

// The file size that the server announced with the current download request,
// or 0 when it announced none; the download must deliver exactly this many
// bytes when it is not 0. Set by the command handling before each download.
extern std::uint64_t announced_size;

// The capacity of the buffers renew_fw_bin_rcv() makes: kFileIOCapacity
// unless a test sets a smaller one at its start.
void set_buffer_capacity(std::size_t capacity);

// Makes a new current buffer and sets n to 0, as a download request and the
// start of a download response both do. Returns the new buffer, or nullptr
// when memory is short (fw_bin_rcv is then empty).
FileIO *renew_fw_bin_rcv();

// Both name the one temp firmware file, work_path("temp.bin"), following
// VENTORELLE_WORK_DIR; the text is formed on first use. The download writes
// bin_temp_path_http(), the update installs and removes bin_temp_path().
const std::string &bin_temp_path_http();
const std::string &bin_temp_path();

using Sha256 = std::array<unsigned char, 32>;

// SHA-256 of the bytes, or nothing when the digest cannot be made.
std::optional<Sha256> sha256(std::span<const unsigned char> bytes);

// What this run downloaded whole and wrote to the temp file, kept in memory
// only: an image from an earlier run or from anyone else is never installed.
void note_download(Processor processor, std::span<const unsigned char> written);
void forget_download();

struct NotedDownload {
    Processor processor = Processor::mcu;
    std::uint64_t size = 0;
    Sha256 digest{};
};
// What note_download() kept, if anything: the install's record names it.
std::optional<NotedDownload> noted_download();

enum class InstallRefusal {
    none,            // the temp file holds what this run downloaded for the device
    no_download,     // no download has succeeded in this run since the last update
    other_processor, // the download was for the other processor
    file_changed,    // the temp file is missing, not ours, or not what was written
};

// Whether the temp file may be installed on the device's processor now.
InstallRefusal check_install(Processor processor);

// Removes the temp file and forgets what it held; a missing file is no error.
void discard_temp_file();

} // namespace ventorelle::firmware
