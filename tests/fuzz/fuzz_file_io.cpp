// The firmware buffer and the file helpers. Each input gives a path text for
// the helpers, the content of a file (a regular file or a pipe) for the
// buffer to load, and a short script of appends and copies.
//
// Properties:
//  - the helpers take any path apart so that the parts put together give the
//    path again: folder + rest, name + "." + extension after the last
//    separator; ".bin" is added exactly when the extension is not "bin";
//  - written with write_to_file or with the download's non-fatal writer and
//    loaded with load_fw, the content comes back byte for byte, followed by a zero byte, with a
//    size, a chunk count of 252-byte chunks, an 18-character id and the path's name parts, also
//    when it is loaded again into the same record; the written file has mode
//    0600 and nothing of a longer earlier content;
//  - appends and copies behave as on a plain byte vector, and a copy longer
//    than the content is refused without a change.
#include "fileio/file_helpers.h"
#include "fileio/file_io.h"
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ventorelle::MallocText;
using Bytes = std::vector<unsigned char>;

constexpr std::string_view kIdCharset =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kPipeCapacity = 65536;

std::string text(const MallocText &t) {
    FUZZ_CHECK(t != nullptr);
    return t.get();
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void check_path_helpers(const std::string &path) {
    const std::string extension = text(MallocText(ventorelle::_get_file_extension(path.c_str())));
    if (path.find('.') == std::string::npos) {
        FUZZ_CHECK(extension.empty());
    } else {
        FUZZ_CHECK(ends_with(path, "." + extension));
        FUZZ_CHECK(extension.find('.') == std::string::npos);
    }

    const std::string folder = text(MallocText(ventorelle::_get_file_path(path.c_str())));
    if (path.find('/') == std::string::npos) {
        FUZZ_CHECK(folder == ".");
    } else {
        FUZZ_CHECK(path.compare(0, folder.size(), folder) == 0 && folder.back() == '/');
        FUZZ_CHECK(path.find('/', folder.size()) == std::string::npos);
    }

    const std::string name = text(MallocText(ventorelle::_get_file_name(path.c_str())));
    const auto separator = path.find_last_of("/\\");
    const auto dot = path.rfind('.');
    if (separator != std::string::npos && dot != std::string::npos && dot > separator) {
        FUZZ_CHECK(path == path.substr(0, separator + 1) + name + "." + extension);
        FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
    } else {
        FUZZ_CHECK(name == path);
    }

    const std::string bin = text(MallocText(ventorelle::_set_bin_extension(path.c_str())));
    FUZZ_CHECK(bin == (extension == "bin" ? path : path + ".bin"));
    FUZZ_CHECK(text(MallocText(ventorelle::_get_file_extension(bin.c_str()))) == "bin");
}

void check_bin_filename() {
    const std::string name = text(MallocText(ventorelle::set_bin_filename()));
    FUZZ_CHECK(name.size() == 18 && ends_with(name, ".bin"));
    FUZZ_CHECK(
        std::all_of(name.begin(), name.begin() + 14, [](char c) { return c >= '0' && c <= '9'; }));
}

// A file name in the private folder made from the path text.
std::string file_in_folder(const std::string &path) {
    std::string name = "f-" + path.substr(0, 100);
    std::replace(name.begin(), name.end(), '/', '_');
    return (fuzz_support::private_folder() / name).string();
}

Bytes read_back(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void check_loaded(const FileIO &record, const Bytes &content, const std::string &path) {
    FUZZ_CHECK(record.size == content.size());
    FUZZ_CHECK(std::equal(content.begin(), content.end(), record.data));
    FUZZ_CHECK(record.data[content.size()] == 0);
    const std::uint64_t chunks = record.chunk_count;
    FUZZ_CHECK(chunks * ventorelle::kFileIOChunkSize >= content.size());
    FUZZ_CHECK(chunks == 0 || (chunks - 1) * ventorelle::kFileIOChunkSize < content.size());
    FUZZ_CHECK(record.file_id != nullptr &&
               std::strlen(record.file_id) == ventorelle::kFileIdSize - 1);
    FUZZ_CHECK(std::string_view(record.file_id).find_first_not_of(kIdCharset) ==
               std::string_view::npos);
    FUZZ_CHECK(record.file_name == text(MallocText(ventorelle::_get_file_name(path.c_str()))));
    FUZZ_CHECK(record.file_extension ==
               text(MallocText(ventorelle::_get_file_extension(path.c_str()))));
    FUZZ_CHECK(record.file_path == text(MallocText(ventorelle::_get_file_path(path.c_str()))));
}

// Written over a longer earlier content by one of the two writers (the
// record's, or the download's non-fatal one), then loaded twice into one
// record.
void check_file_round_trip(FileIO &record, const Bytes &content, const std::string &path,
                           bool download_writer) {
    Bytes longer = content;
    longer.insert(longer.end(), 17, 0xEE);
    if (download_writer) {
        FUZZ_CHECK(record.write_to_file(longer.data(), longer.size(), path.c_str()) == 0);
        FUZZ_CHECK(
            ventorelle::fileio_try_write_file(content.data(), content.size(), path.c_str()) == 0);
    } else {
        FUZZ_CHECK(ventorelle::fileio_try_write_file(longer.data(), longer.size(), path.c_str()) ==
                   0);
        FUZZ_CHECK(record.write_to_file(content.data(), content.size(), path.c_str()) == 0);
    }
    FUZZ_CHECK(read_back(path) == content);
    struct stat st {};
    FUZZ_CHECK(::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
    for (int i = 0; i < 2; ++i) {
        FUZZ_CHECK(record.load_fw(&record, path.c_str()) == 0);
        check_loaded(record, content, path);
    }
    ::unlink(path.c_str());
}

// A stream whose length cannot be taken: the buffer reads it to its end.
void check_pipe_load(FileIO &record, const Bytes &content) {
    int fds[2];
    FUZZ_CHECK(::pipe(fds) == 0);
    FUZZ_CHECK(::write(fds[1], content.data(), content.size()) ==
               static_cast<ssize_t>(content.size()));
    ::close(fds[1]);
    const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    FUZZ_CHECK(record.load_fw(&record, path.c_str()) == 0);
    check_loaded(record, content, path);
    ::close(fds[0]);
}

void run_script(FileIO &record, Bytes model, FuzzedDataProvider &in) {
    const int steps = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < steps; ++i) {
        const bool append = in.ConsumeBool();
        Bytes source =
            in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, 600));
        const std::size_t count = source.size();
        if (append) {
            FUZZ_CHECK(record.append_data(&record, source.data(), count) == 0);
            model.insert(model.end(), source.begin(), source.end());
        } else if (count > model.size()) {
            FUZZ_CHECK(record.copy_data(&record, source.data(), count) == 1);
        } else {
            FUZZ_CHECK(record.copy_data(&record, source.data(), count) == 0);
            std::copy(source.begin(), source.end(), model.begin());
        }
        FUZZ_CHECK(record.size == model.size());
        FUZZ_CHECK(std::equal(model.begin(), model.end(), record.data));
    }
}

// One record for the whole run, as a record is reused by the agent: each
// input loads a content of its own into it first, which replaces all that the
// record held, an earlier input's content included. (Its first buffer has
// kFileIOCapacity bytes, made once; loading replaces it with one of the
// file's size.)
FileIO &shared_record() {
    static const ventorelle::FileIOPtr record = [] {
        ventorelle::FileIOPtr r(createFileIO());
        FUZZ_CHECK(r != nullptr);
        FUZZ_CHECK(r->size == 0 && r->chunk_count == 0 && r->data != nullptr);
        FUZZ_CHECK(r->file_id != nullptr && r->file_id[0] == '\0');
        FUZZ_CHECK(!r->file_name && !r->file_extension && !r->file_path);
        return r;
    }();
    return *record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string path = in.ConsumeRandomLengthString(120).c_str();
    const bool through_pipe = in.ConsumeBool();
    const Bytes content =
        in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, kPipeCapacity));
    const bool download_writer = in.ConsumeBool();

    check_path_helpers(path);
    check_bin_filename();

    FileIO &record = shared_record();
    if (through_pipe) {
        check_pipe_load(record, content);
    } else {
        check_file_round_trip(record, content, file_in_folder(path), download_writer);
    }
    run_script(record, content, in);
    return 0;
}
