// A small tmpfs over a folder, for tests of a full disk, seen only by the
// test process and the agents it starts afterwards, and gone with them: the
// process takes a mount namespace of its own first (private propagation),
// unless it runs in one already (the end-to-end programs, isolated_main.cpp;
// a process with threads, as under ThreadSanitizer, could not take one).
// Needs root; refusal() says why when it cannot be made.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace ventorelle::test {

enum class MountNamespace { take_own, already_private };

class SmallDisk {
  public:
    // `mode` is the mount's root: the agent trusts only a folder that no
    // one else may write.
    SmallDisk(const std::filesystem::path &dir, std::size_t bytes, mode_t mode, MountNamespace ns)
        : dir_(dir) {
        std::filesystem::create_directories(dir);
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
        const std::string options = "size=" + std::to_string(bytes) + ",mode=" + octal;
        if (ns == MountNamespace::take_own &&
            (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
            refusal_ = std::string("a mount namespace of its own: ") + std::strerror(errno);
        } else if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
                   0) {
            refusal_ = std::string("mount tmpfs: ") + std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (refusal_.empty()) {
            ::umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    // Empty when the disk is there.
    const std::string &refusal() const { return refusal_; }

    // Fills what is left with one file, to its last byte; the bytes it took.
    std::size_t fill() const {
        const int fd =
            ::open((dir_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::size_t took = 0;
        const std::vector<char> block(4096, 'x');
        for (const std::size_t size : {block.size(), std::size_t{1}}) {
            for (ssize_t n = 0; fd >= 0 && (n = ::write(fd, block.data(), size)) > 0;) {
                took += static_cast<std::size_t>(n);
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return took;
    }
    void free_space() const { std::filesystem::remove(dir_ / kFiller); }

  private:
    static constexpr const char *kFiller = "filler";
    std::filesystem::path dir_;
    std::string refusal_;
};

} // namespace ventorelle::test
