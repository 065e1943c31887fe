// A private temporary folder per test, removed with everything in it, and
// small whole-file helpers.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ventorelle::test {

using Bytes = std::vector<unsigned char>;

// Check ok() before use: when the folder could not be made, dir_ is empty and path("x") gives
// "/x".
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = ::testing::TempDir() + "ventorelle-fileio-XXXXXX";
        // mkdtemp replaces the six X in place, so pattern then holds the real name.
        if (::mkdtemp(pattern.data()) != nullptr) {
            dir_ = pattern;
        }
    }
    ~ScratchFolder() {
        // With an error_code, remove_all reports a file system failure instead of throwing out of
        // the destructor.
        std::error_code ignored;
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    // A copy would remove the folder while the other object still uses it.
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// One scratch folder as the agent's work folder for the whole test program:
// the agent reads VENTORELLE_WORK_DIR once, on first use.
inline const ScratchFolder &work_folder() {
    static const ScratchFolder folder;
    static const bool set = ::setenv("VENTORELLE_WORK_DIR", folder.dir().c_str(), 1) == 0;
    EXPECT_TRUE(folder.ok() && set);
    return folder;
}

inline void write_bytes(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty.
inline Bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Distinct, non-zero bytes, so that misplaced or reordered bytes show.
inline Bytes pattern_bytes(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Values run from 1 to 251; seed 1 gives 2, 9, 16 and so on, repeating after 251 bytes.
        b[i] = static_cast<unsigned char>((i * 7 + seed) % 251 + 1);
    }
    return b;
}

// What a stranger may leave at a file's name.
enum class Planted { symlink, fifo, folder };

// Plants `what` at `path`; a link points to `target`. True when it is there.
inline bool plant(Planted what, const std::string &path, const std::string &target) {
    switch (what) {
    case Planted::symlink:
        return ::symlink(target.c_str(), path.c_str()) == 0;
    case Planted::fifo:
        return ::mkfifo(path.c_str(), 0644) == 0;
    case Planted::folder:
        return ::mkdir(path.c_str(), 0755) == 0;
    }
    return false;
}

} // namespace ventorelle::test
