#include "state/whole_file.h"

#include "state/fd.h"
#include "state/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ventorelle {
namespace {

// The temporary file's text on disk and closed; 0 or an errno value. A
// close that fails may have lost what a delayed write still held.
int write_temp(UniqueFd fd, std::string_view text, mode_t mode) {
    // The umask must not decide the mode that readers get.
    if (::fchmod(fd.get(), mode) != 0) {
        return errno;
    }
    if (const int error = write_all(fd.get(), text); error != 0) {
        return error;
    }
    if (sync_data(fd.get()) != 0) {
        return errno;
    }
    return ::close(fd.release()) != 0 ? errno : 0;
}

} // namespace

WriteResult replace_file_whole(const std::string &dir, const std::string &name,
                               std::string_view text, mode_t mode, AtName at_name) {
    const UniqueFd dfd(open_trusted_dir(dir.c_str()));
    if (!dfd) {
        return {errno, WriteStep::open};
    }
    if (at_name == AtName::own_file_only) {
        struct stat st {};
        if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (const int refused = file_distrust(st); refused != 0) {
                return {refused, WriteStep::open};
            }
        } else if (errno != ENOENT) {
            return {errno, WriteStep::open};
        }
    }
    // A dot name, so that nothing that looks for the file takes the
    // temporary one for it. One left by a crash is ours to replace; made
    // anew (O_EXCL) it is surely a regular file of this user.
    const std::string temp = "." + name + ".tmp";
    ::unlinkat(dfd.get(), temp.c_str(), 0);
    UniqueFd fd(::openat(dfd.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd) {
        return {errno, WriteStep::open};
    }
    int error = write_temp(std::move(fd), text, mode);
    if (error == 0 && ::renameat(dfd.get(), temp.c_str(), dfd.get(), name.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlinkat(dfd.get(), temp.c_str(), 0);
        return {error, WriteStep::write};
    }
    // The rename itself reaches the disk only with its folder.
    if (::fsync(dfd.get()) != 0) {
        return {errno, WriteStep::write};
    }
    return {};
}

} // namespace ventorelle
