/*
 * Finds path pieces as string_views into the caller's text and has copy_text put them on the heap,
 * so a result outlives the path. _set_bin_extension and set_bin_filename allocate for themselves
 * where they add text of their own. _set_file_id stands apart: it fills one static buffer that the
 * next call overwrites, so its caller copies the id and must not free it.
 */
#include "fileio/file_helpers.h"

#include "fileio/fatal.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace ventorelle {
namespace {

constexpr std::string_view charset =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// FileIO_load_fw copies kFileIdSize (19) bytes out of id, so this length plus the zero must stay
// equal to that.
constexpr std::size_t kIdLength = 18;

char id[kIdLength + 1];

// One allocation per result, so that running out of memory has exactly one
// place to fail and one message.
char *copy_text(std::string_view text, const char *failure_message) {
    auto *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out == nullptr) {
        fatal_perror(failure_message);
    }
    if (!text.empty()) { // an empty view may have no data pointer at all
        std::memcpy(out, text.data(), text.size());
    }
    out[text.size()] = '\0';
    return out;
}

// "fw.tar.gz" gives "gz", "fw." gives the empty text and "a.d/fw" gives "d/fw".
std::string_view extension_of(std::string_view path) {
    const auto dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
}

} // namespace

char *_set_file_id() {
    // Reseeding restarts the rand() sequence for the whole process, not just for ids.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (std::size_t i = 0; i < kIdLength; ++i) {
        id[i] = charset[static_cast<std::size_t>(std::rand()) % charset.size()];
    }
    id[kIdLength] = '\0';
    return id;
}

char *_get_file_name(const char *path) {
    const std::string_view p(path);
    const auto sep = p.find_last_of("/\\");
    const auto dot = p.rfind('.');
    std::string_view name = p;
    // For "/tmp/fw.bin" sep is 4 and dot is 7, which gives the two characters "fw". In "/a.b/fw"
    // the dot belongs to a folder, so the whole path is kept, as it is for a bare "fw.bin".
    if (dot != std::string_view::npos && sep != std::string_view::npos && dot > sep) {
        name = p.substr(sep + 1, dot - sep - 1);
    }
    return copy_text(name, "Memory allocation failed for file name");
}

char *_get_file_extension(const char *path) {
    const std::string_view p(path);
    // Decides only the failure message; extension_of would give the same empty text.
    if (p.find('.') == std::string_view::npos) {
        return copy_text({}, "Memory allocation failed for empty file extension");
    }
    return copy_text(extension_of(p), "Memory allocation failed for file extension");
}

char *_get_file_path(const char *path) {
    const std::string_view p(path);
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos) {
        return copy_text(".", "Memory allocation failed for current directory");
    }
    return copy_text(p.substr(0, slash + 1), "Memory allocation failed for file path");
}

char *_set_bin_extension(const char *name) {
    static constexpr const char *kMessage =
        "Memory allocation failed for new filename with .bin extension";
    const std::string_view n(name);
    if (extension_of(n) == "bin") {
        return copy_text(n, kMessage);
    }
    // sizeof ".bin" is 5 because it counts the terminating zero, so "fw" needs 7 bytes.
    const std::size_t size = n.size() + sizeof ".bin";
    auto *out = static_cast<char *>(std::malloc(size));
    if (out == nullptr) {
        fatal_perror(kMessage);
    }
    std::snprintf(out, size, "%s.bin", name);
    return out;
}

char *set_bin_filename() {
    constexpr std::size_t kSize = 26;
    auto *out = static_cast<char *>(std::malloc(kSize));
    if (out == nullptr) {
        // Written as is: this one carries no system error text.
        std::fputs("Memory allocation failed\n", stderr);
        std::exit(1);
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(out, kSize, "%Y%m%d%H%M%S.bin", &local);
    return out;
}

} // namespace ventorelle
