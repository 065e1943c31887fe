// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// A property that does not hold ends the run like a crash, naming the
// property, so that libFuzzer keeps the input that broke it.
#define FUZZ_CHECK(cond) ::fuzz_support::require((cond), #cond, __FILE__, __LINE__)

namespace fuzz_support {

inline void require(bool holds, const char *what, const char *file, int line) {
    if (!holds) {
        std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
        std::abort();
    }
}

// A private folder (mode 0700) under $TMPDIR for the files a target needs;
// it is removed when the process ends normally. The runner points TMPDIR at
// a folder of its own, which it removes after a crash too.
inline const std::filesystem::path &private_folder() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "ventorelle-fuzz-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                std::perror("mkdtemp");
                std::abort();
            }
            path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

} // namespace fuzz_support
