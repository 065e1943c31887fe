#include "platform/libproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};

// A process may end while its files are read; the read then fails (ESRCH)
// and the process simply counts as gone. Plain reads, because the C++
// stream library reports such a failure by throwing.
bool read_file(const std::string &path, std::string &out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out.clear();
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

// The kernel keeps only 15 characters of a name; a longer name is taken
// from the program's first argument when that begins with the short one.
std::string process_name(const std::string &comm, const std::string &cmdline) {
    if (comm.size() < 15) {
        return comm;
    }
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    auto slash = argv0.rfind('/');
    std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    if (base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0) {
        return base.substr(0, kProcNameMax);
    }
    return comm;
}

// A PID namespace (a container, an isolated test run) is a system of its own:
// its processes are not this system's processes, although a parent namespace
// can see them. When the namespace cannot be read (another user's process),
// the process counts as ours, as it would on a machine without namespaces.
bool in_other_pid_namespace(const std::string &proc_dir) {
    struct stat own {};
    struct stat theirs {};
    if (::stat("/proc/self/ns/pid", &own) != 0 ||
        ::stat((proc_dir + "/ns/pid").c_str(), &theirs) != 0) {
        return false;
    }
    return own.st_ino != theirs.st_ino || own.st_dev != theirs.st_dev;
}

} // namespace

int proc_listallpids(void *buffer, int buffersize) {
    if (buffer == nullptr || buffersize < 0) {
        errno = EINVAL;
        return -1;
    }
    std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
    if (!dir) {
        return -1;
    }
    auto *pids = static_cast<int *>(buffer);
    const int capacity = buffersize / static_cast<int>(sizeof(int));
    int count = 0;
    while (count < capacity) {
        const dirent *e = ::readdir(dir.get());
        if (e == nullptr) {
            break;
        }
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) {
            continue;
        }
        pids[count++] = static_cast<int>(pid);
    }
    return count;
}

int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void *buffer, int buffersize) {
    if (flavor != PROC_PIDTBSDINFO || arg != 0 || buffer == nullptr ||
        buffersize < static_cast<int>(sizeof(proc_bsdinfo)) || pid <= 0) {
        errno = EINVAL;
        return 0;
    }
    const std::string base = "/proc/" + std::to_string(pid);
    std::string comm;
    std::string status;
    if (!read_file(base + "/comm", comm) || !read_file(base + "/status", status) ||
        in_other_pid_namespace(base)) {
        errno = ESRCH;
        return 0;
    }
    // A process that has ended but not been reaped yet no longer runs: it
    // can neither be an instance nor stop in order.
    auto state = status.find("\nState:\t");
    if (state != std::string::npos && state + 8 < status.size() &&
        (status[state + 8] == 'Z' || status[state + 8] == 'X')) {
        errno = ESRCH;
        return 0;
    }
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    std::string cmdline;
    read_file(base + "/cmdline", cmdline);

    proc_bsdinfo info{};
    info.pbi_pid = static_cast<std::uint32_t>(pid);
    auto field = [&status](const char *key) -> std::uint32_t {
        auto at = status.find(key);
        if (at == std::string::npos) {
            return 0;
        }
        return static_cast<std::uint32_t>(
            std::strtoul(status.c_str() + at + std::strlen(key), nullptr, 10));
    };
    info.pbi_ppid = field("\nPPid:");
    info.pbi_uid = field("\nUid:");
    info.pbi_gid = field("\nGid:");
    std::strncpy(info.pbi_comm, comm.c_str(), sizeof info.pbi_comm - 1);
    const std::string name = process_name(comm, cmdline);
    std::strncpy(info.pbi_name, name.c_str(), sizeof info.pbi_name - 1);
    std::memcpy(buffer, &info, sizeof info);
    return static_cast<int>(sizeof info);
}

int proc_terminate(pid_t pid, int *sig) {
    if (sig != nullptr) {
        *sig = SIGTERM;
    }
    if (::kill(pid, SIGTERM) != 0) {
        return errno;
    }
    return 0;
}
