// The firmware buffer: an in-memory record that receives a firmware file
// during its download and writes it to the temp firmware file, from which the
// device tool installs it.
//
// Operations are called through the record's fields:
//   buf->write_to_file(buf->data, count, path);
// Buffers are used on the sync thread only and have no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// Bytes of the data buffer of a new record. The download copies into it in
// place and must stay within the record's capacity.
namespace ventorelle {
inline constexpr std::size_t kFileIOCapacity = 1'000'001;
// Bytes of file_id: 18 characters and the terminating zero.
inline constexpr std::size_t kFileIdSize = 19;
// Chunk size behind chunk_count.
inline constexpr std::size_t kFileIOChunkSize = 252;
} // namespace ventorelle

struct FileIO;

// Reads the whole file at `path` into the record's data (followed by a zero
// byte), draws a new file_id, sets size, chunk_count and the three name
// texts, and releases what data and the names held before. A file whose
// length cannot be taken (a pipe) is read to its end. Returns the result of
// closing the file, EOF when reading failed part-way (the record then holds
// what was read), -1 without a record or path. Fatal (message and exit status
// 1) when the file cannot be opened or its content not held.
int FileIO_load_fw(FileIO *record, const char *path);

// Writes `count` bytes to `path` in the work folder, created or truncated,
// mode 0600, never through a symbolic link nor into a file of another user.
// Returns the result of closing. Fatal when the file cannot be opened
// ("Error opening file for writing") or not fully written ("Error writing
// file"); a partly written file is removed first.
int FileIO_write_to_file(const unsigned char *data, std::size_t count, const char *path);

// Closes an open stream; returns the result of closing.
int FileIO_file_close(std::FILE *stream);

// Copies `count` bytes of `source` to the start of data. Returns 0; 1 and
// copies nothing when count exceeds size; -1 without a record, or without a
// source for a non-zero count. size does not change.
int FileIO_copy_data(FileIO *record, const void *source, std::size_t count);

// Grows data to exactly size + count bytes and appends `source` there.
// Returns 0; 1 with the record unchanged when the buffer cannot grow; -1
// without a record, or without a source for a non-zero count.
int FileIO_append_data(FileIO *record, const void *source, std::size_t count);

// The non-fatal form of FileIO_write_to_file, for callers that must survive a
// full disk: returns 0, or -1 with errno set and no partial file left behind.
namespace ventorelle {
int fileio_try_write_file(const unsigned char *data, std::size_t count, const char *path);
} // namespace ventorelle

struct FileIO {
    char *file_id = nullptr;
    std::uint64_t size = 0;
    std::uint32_t chunk_count = 0;
    char *file_name = nullptr;
    char *file_extension = nullptr;
    char *file_path = nullptr;
    unsigned char *data = nullptr;
    // Bytes that data held when the record was made; loading a file changes
    // data, not this.
    std::size_t capacity = 0;
    int (*load_fw)(FileIO *, const char *) = FileIO_load_fw;
    int (*write_to_file)(const unsigned char *, std::size_t, const char *) = FileIO_write_to_file;
    int (*copy_data)(FileIO *, const void *, std::size_t) = FileIO_copy_data;
    int (*append_data)(FileIO *, const void *, std::size_t) = FileIO_append_data;
    int (*file_close)(std::FILE *) = FileIO_file_close;

    // The record owns its texts and data (allocated with malloc, as the file
    // helpers' texts are) and releases them with itself.
    FileIO() = default;
    FileIO(const FileIO &) = delete;
    FileIO &operator=(const FileIO &) = delete;
    ~FileIO();
};

// A new record with an empty file_id and a data buffer of kFileIOCapacity
// bytes (content not cleared), or nullptr when memory is short; nothing is
// left allocated then.
FileIO *createFileIO();
// The same with a buffer of `capacity` bytes, for tests that want full and
// oversized files to cost little.
FileIO *createFileIO(std::size_t capacity);
// Releases the record and all it owns; nothing happens without one.
void destroyFileIO(FileIO *record);

namespace ventorelle {
struct FileIODeleter {
    void operator()(FileIO *record) const noexcept { destroyFileIO(record); }
};
using FileIOPtr = std::unique_ptr<FileIO, FileIODeleter>;
} // namespace ventorelle
