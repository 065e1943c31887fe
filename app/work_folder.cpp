#include "app/work_folder.h"

#include "state/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ventorelle {
namespace {

// Not writable by others whatever the umask: the agent refuses to write
// into a folder that others could change.
constexpr mode_t kWorkDirMode = 0755;

} // namespace

int claim_work_folder(const std::string &dir) {
    make_dirs(dir.c_str(), kWorkDirMode);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return 0;
    }
    std::string why;
    if (const char *distrust = folder_distrust(st); distrust != nullptr) {
        why = distrust;
    } else if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        // A folder that passes but where this user cannot make its files
        // (root's, say, for an agent run as another user) would let the
        // start end the running agent and then fail to write a lock file.
        why = "cannot be written by this user (uid " + std::to_string(::geteuid()) +
              "): " + std::strerror(errno);
    } else {
        return 0;
    }
    std::fprintf(stderr, "Ventorelle: work folder %s %s (owner uid %u, mode %04o): not started\n",
                 dir.c_str(), why.c_str(), static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_mode & 07777));
    return kUntrustedWorkDirStatus;
}

} // namespace ventorelle
