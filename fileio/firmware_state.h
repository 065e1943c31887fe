// The process-wide state of the firmware path: the buffer that the current
// download fills, the count of bytes received into it, and the temp firmware
// file that the download writes and the update installs and removes.
//
// The firmware job (net/download/firmware_job.h) owns the buffer and keeps
// the count; these names follow it and are never read to learn what it
// knows. Used on the sync thread only; nothing here has a lock. The names sit
// in a namespace of their own so that the short `n` cannot clash with locals.
#pragma once

#include "fileio/file_io.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ventorelle::firmware {

// The current firmware buffer, owned by the firmware job; nullptr before the
// first download request.
extern FileIO *fw_bin_rcv;

// Firmware bytes received into fw_bin_rcv so far.
extern std::int32_t n;

// The capacity of the firmware buffers a job makes: kFileIOCapacity unless a
// test sets a smaller one at its start.
void set_buffer_capacity(std::size_t capacity);
std::size_t buffer_capacity();

// Both name the one temp firmware file, work_path("temp.bin"), following
// VENTORELLE_WORK_DIR; the text is formed on first use. The download writes
// bin_temp_path_http(), the update installs and removes bin_temp_path().
const std::string &bin_temp_path_http();
const std::string &bin_temp_path();

// Removes the temp file; a missing file is no error.
void remove_temp_file();

} // namespace ventorelle::firmware
