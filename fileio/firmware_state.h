// The process-wide state of the firmware path: the buffer that the current
// download fills, the count of bytes received into it, and the temp firmware
// file that the download writes and the update installs and removes.
//
// Used on the sync thread only; nothing here has a lock. The names sit in a
// namespace of their own so that the short `n` cannot clash with locals.
#pragma once

#include "fileio/file_io.h"

#include <cstdint>
#include <string>

namespace ventorelle::firmware {

// The current firmware buffer. Owning: putting a new buffer here releases the
// one it replaces.
extern FileIOPtr fw_bin_rcv;

// Firmware bytes received into fw_bin_rcv so far.
extern std::int32_t n;

// Makes a new current buffer and sets n to 0, as a download request and the
// start of a download response both do. Returns the new buffer, or nullptr
// when memory is short (fw_bin_rcv is then empty).
FileIO *renew_fw_bin_rcv();

// Both name the one temp firmware file, work_path("temp.bin"), following
// VENTORELLE_WORK_DIR; the text is formed on first use. The download writes
// bin_temp_path_http(), the update installs and removes bin_temp_path().
const std::string &bin_temp_path_http();
const std::string &bin_temp_path();

} // namespace ventorelle::firmware
