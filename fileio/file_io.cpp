/*
 * Creates, fills and frees the firmware record. A load reads the file into a separate buffer,
 * derives the id, size and names, and swaps the buffer and names in last; copying overwrites bytes
 * within size, while appending resizes the buffer. Buffers and texts come from the malloc family
 * throughout, because realloc() and free() are later applied to them. A missing record or source
 * is answered with a return code, whereas a load that cannot open or hold its file ends the
 * process.
 */
#include "fileio/file_io.h"

#include "fileio/fatal.h"
#include "fileio/file_helpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

using ventorelle::fatal_perror_after;
using ventorelle::FreeDeleter;
using ventorelle::MallocText;

namespace {

using MallocBytes = std::unique_ptr<unsigned char, FreeDeleter>;

// length leaves out the zero byte that both readers put after the content.
struct Content {
    MallocBytes bytes; // nullptr when memory ran out
    std::size_t length = 0;
};

MallocBytes allocate(std::size_t size) {
    return MallocBytes(static_cast<unsigned char *>(std::malloc(size)));
}

// Reads what the file holds, up to `length` bytes; a file that shrank since
// its length was taken gives fewer.
Content read_known_length(std::FILE *file, std::size_t length) {
    // The extra byte holds the closing zero and makes even an empty file a one-byte request, so a
    // null result can only mean that memory ran out.
    Content c{allocate(length + 1), 0};
    if (c.bytes) {
        c.length = std::fread(c.bytes.get(), 1, length, file);
        c.bytes.get()[c.length] = 0;
    }
    return c;
}

// For a stream whose length cannot be taken (a pipe, a device): read to its
// end, growing the buffer as content arrives, so nothing lands past it.
Content read_to_end(std::FILE *file) {
    constexpr std::size_t kFirstCapacity = 64 * 1024;
    std::size_t capacity = kFirstCapacity;
    Content c{allocate(capacity), 0};
    while (c.bytes) {
        // One byte is kept back for the zero: the first pass asks for 65,535 bytes, and after
        // doubling to 131,072 the second asks for 65,536.
        c.length += std::fread(c.bytes.get() + c.length, 1, capacity - 1 - c.length, file);
        if (c.length < capacity - 1) {
            break; // end of stream or read error
        }
        capacity *= 2;
        void *grown = std::realloc(c.bytes.get(), capacity);
        // A failed realloc() leaves the old block allocated, so it is freed here and the null
        // pointer reports the failure.
        if (grown == nullptr) {
            c.bytes.reset();
            break;
        }
        (void)c.bytes.release();
        // realloc() has already disposed of the old block, hence the release() before this;
        // reset() alone would free it a second time.
        c.bytes.reset(static_cast<unsigned char *>(grown));
    }
    if (c.bytes) {
        c.bytes.get()[c.length] = 0;
    }
    return c;
}

Content read_content(std::FILE *file) {
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        if (end >= 0 && std::fseek(file, 0, SEEK_SET) == 0) {
            return read_known_length(file, static_cast<std::size_t>(end));
        }
    }
    std::clearerr(file);
    return read_to_end(file);
}

// value must come from malloc, since a later call or the destructor frees it. Name fields are
// still null on the first load, which free() ignores.
template <typename T> void replace(T *&field, T *value) {
    std::free(field);
    field = value;
}

} // namespace

FileIO::~FileIO() {
    std::free(file_id);
    std::free(file_name);
    std::free(file_extension);
    std::free(file_path);
    std::free(data);
}

FileIO *createFileIO() {
    return createFileIO(ventorelle::kFileIOCapacity);
}

FileIO *createFileIO(std::size_t capacity) {
    std::unique_ptr<FileIO> record(new (std::nothrow) FileIO);
    if (!record) {
        return nullptr;
    }
    // The record's destructor releases whatever was had when a later
    // allocation fails.
    record->file_id = static_cast<char *>(std::calloc(ventorelle::kFileIdSize, 1));
    record->data = static_cast<unsigned char *>(std::malloc(capacity));
    if (record->file_id == nullptr || record->data == nullptr) {
        return nullptr;
    }
    record->capacity = capacity;
    return record.release();
}

void destroyFileIO(FileIO *record) {
    delete record;
}

int FileIO_load_fw(FileIO *record, const char *path) {
    if (record == nullptr || path == nullptr) {
        return -1;
    }
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        ventorelle::fatal_perror("Error opening file for reading");
    }
    Content content = read_content(file);
    if (!content.bytes) {
        fatal_perror_after([file] { std::fclose(file); },
                           "Memory allocation failed for file read buffer");
    }
    // Both are saved now because the calls below may change errno, and the stream cannot be asked
    // once it is closed.
    const bool read_failed = std::ferror(file) != 0;
    const int read_errno = errno;

    if (record->file_id == nullptr) {
        record->file_id = static_cast<char *>(std::calloc(ventorelle::kFileIdSize, 1));
    }
    if (record->file_id != nullptr) {
        std::memcpy(record->file_id, ventorelle::_set_file_id(), ventorelle::kFileIdSize);
    }
    record->size = content.length;
    // Rounds up: 252 bytes make 1 chunk, 253 make 2, and an empty file makes 0.
    record->chunk_count = static_cast<std::uint32_t>(
        (content.length + ventorelle::kFileIOChunkSize - 1) / ventorelle::kFileIOChunkSize);
    // All three texts are made before any field is replaced, so path may itself be one of the
    // record's old texts.
    MallocText name(ventorelle::_get_file_name(path));
    MallocText extension(ventorelle::_get_file_extension(path));
    MallocText folder(ventorelle::_get_file_path(path));
    replace(record->file_name, name.release());
    replace(record->file_extension, extension.release());
    replace(record->file_path, folder.release());
    replace(record->data, content.bytes.release());

    const int closed = std::fclose(file);
    if (read_failed) {
        // The record holds what could be read; the caller learns it is short.
        errno = read_errno;
        return EOF;
    }
    return closed;
}

int FileIO_file_close(std::FILE *stream) {
    if (stream == nullptr) {
        errno = EINVAL;
        return EOF;
    }
    return std::fclose(stream);
}

int FileIO_copy_data(FileIO *record, const void *source, std::size_t count) {
    if (record == nullptr || (source == nullptr && count > 0)) {
        return -1;
    }
    // The limit is size, not capacity, so a new record, whose size is 0, accepts no bytes until
    // size is set.
    if (count > record->size) {
        return 1;
    }
    if (count > 0) {
        std::memcpy(record->data, source, count);
    }
    return 0;
}

int FileIO_append_data(FileIO *record, const void *source, std::size_t count) {
    if (record == nullptr || (source == nullptr && count > 0)) {
        return -1;
    }
    if (count == 0) {
        // Nothing to add; resizing to the same size could only fail.
        return 0;
    }
    const std::size_t size = record->size;
    // Tested by subtraction because size + count could wrap around and pass for a small request.
    if (count > SIZE_MAX - size) {
        return 1;
    }
    // source must not point into data, which may move here. On failure the old block stays valid,
    // so the record is unchanged. The new block has no room for a closing zero, and the one a load
    // left is overwritten.
    void *grown = std::realloc(record->data, size + count);
    if (grown == nullptr) {
        return 1;
    }
    record->data = static_cast<unsigned char *>(grown);
    std::memcpy(record->data + size, source, count);
    record->size = size + count;
    return 0;
}
