// Reading a small file that the settings name (the settings file itself, the
// client certificate and key) without letting a planted FIFO or device hang
// the start or a huge file fill the memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ventorelle {

// What tells one version of a file from another without reading it: a file
// replaced by a rename has another inode, one rewritten in place another
// size or modification time.
struct FileStamp {
    int error = 0; // the errno of stat(); 0 when the file was there
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const FileStamp &) const = default;
};

// The stamp of the file at `path` as stat() sees it now.
FileStamp file_stamp(const std::string &path);

// Reads the whole regular file at `path`, of at most `limit` bytes, into
// `out`. Anything else (a FIFO, a device, a folder) is refused without being
// opened for long: it is judged by stat() first and opened without blocking.
// Returns an empty text on success, else the problem.
// With a `stamp`, also says which version of the file was read.
std::string read_small_file(const std::string &path, std::size_t limit, std::string &out,
                            FileStamp *stamp = nullptr);

} // namespace ventorelle
