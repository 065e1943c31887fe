// Reading a small file that the settings name (the settings file itself, the
// client certificate and key) without letting a planted FIFO or device hang
// the start or a huge file fill the memory.
#pragma once

#include <cstddef>
#include <string>

namespace ventorelle {

// Reads the whole regular file at `path`, of at most `limit` bytes, into
// `out`. Anything else (a FIFO, a device, a folder) is refused without being
// opened for long: it is judged by stat() first and opened without blocking.
// Returns an empty text on success, else the problem.
std::string read_small_file(const std::string &path, std::size_t limit, std::string &out);

} // namespace ventorelle
