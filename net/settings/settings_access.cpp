#include "net/settings/settings_access.h"

#include "net/settings/message_text.h"
#include "state/fd.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace ventorelle {
namespace {

// What the child found: the first file it could not open (-1: it could not
// become the user) and why.
struct Refusal {
    int index = 0;
    int error = 0;
};

std::vector<gid_t> groups_of(const ServiceUser &user) {
    std::vector<gid_t> groups(16);
    for (;;) {
        int count = static_cast<int>(groups.size());
#if defined(__APPLE__)
        // The macOS call takes the groups as ints; gid_t has the same size.
        static_assert(sizeof(int) == sizeof(gid_t));
        const int found = ::getgrouplist(user.name.c_str(), static_cast<int>(user.gid),
                                         reinterpret_cast<int *>(groups.data()), &count) == 0
                              ? count
                              : -1;
#else
        const int found = ::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count);
#endif
        if (found >= 0) {
            groups.resize(static_cast<std::size_t>(found));
            return groups;
        }
        if (static_cast<std::size_t>(count) <= groups.size()) {
            return {user.gid};
        }
        groups.resize(static_cast<std::size_t>(count));
    }
}

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void open_each_as(const ServiceUser &user, const std::vector<gid_t> &groups,
                               const std::vector<const char *> &paths, int report) {
    Refusal refusal{-1, 0};
    // The supplementary groups go first: root's would otherwise stay and
    // open what the service could not.
    // As root, setgid() and setuid() set the real, effective and saved ids
    // alike, so the child cannot take root back.
    if (::setgroups(static_cast<int>(groups.size()), groups.data()) != 0 ||
        ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
        refusal.error = errno;
    } else {
        for (refusal.index = 0; refusal.index < static_cast<int>(paths.size()); ++refusal.index) {
            const int fd = ::open(paths[static_cast<std::size_t>(refusal.index)],
                                  O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                refusal.error = errno;
                break;
            }
            ::close(fd);
        }
        if (refusal.error == 0) {
            ::_exit(0);
        }
    }
    [[maybe_unused]] const auto written = ::write(report, &refusal, sizeof refusal);
    ::_exit(1);
}

// Waits for the child's one report, within the bound; false when none came.
bool wait_report(int fd, Refusal &refusal) {
    const auto deadline = std::chrono::steady_clock::now() + kReadableCheckWait;
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            break;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
    const ssize_t got = read_restarting(fd, &refusal, sizeof refusal);
    if (got == 0) {
        refusal = {}; // the child ended without a refusal: every file opened
    }
    return got == 0 || got == static_cast<ssize_t>(sizeof refusal);
}

std::string refusal_text(const ServiceUser &user, const std::vector<SettingsFile> &files,
                         const Refusal &refusal) {
    const std::string &settings = files.front().path;
    const std::string reason = std::strerror(refusal.error);
    if (refusal.index < 0) {
        return settings + ": cannot check as user " + user.name + ": " + reason;
    }
    const SettingsFile &file = files[static_cast<std::size_t>(refusal.index)];
    if (file.line == 0) {
        return settings + ": user " + user.name + " cannot read the settings file: " + reason;
    }
    return settings + ":" + std::to_string(file.line) + ": user " + user.name + " cannot read " +
           file.key + " " + quoted_text(file.path) + ": " + reason;
}

} // namespace

std::optional<ServiceUser> find_service_user(const std::string &name) {
    if (name.empty()) {
        return std::nullopt;
    }
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return ServiceUser{name, entry.pw_uid, entry.pw_gid};
}

std::string check_readable_as(const ServiceUser &user, const std::vector<SettingsFile> &files) {
    if (files.empty()) {
        return {};
    }
    // Looked up before the fork: the user database is no business of a
    // forked child.
    const std::vector<gid_t> groups = groups_of(user);
    std::vector<const char *> paths;
    for (const SettingsFile &file : files) {
        paths.push_back(file.path.c_str());
    }
    int report[2];
    if (::pipe(report) != 0 || ::fcntl(report[0], F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(report[1], F_SETFD, FD_CLOEXEC) != 0) {
        return files.front().path + ": cannot check as user " + user.name + ": " +
               std::strerror(errno);
    }
    UniqueFd reading(report[0]);
    UniqueFd writing(report[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        return files.front().path + ": cannot check as user " + user.name + ": " +
               std::strerror(errno);
    }
    if (child == 0) {
        open_each_as(user, groups, paths, writing.get());
    }
    writing.reset();
    Refusal refusal;
    const bool reported = wait_report(reading.get(), refusal);
    if (!reported) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!reported) {
        return files.front().path + ": cannot check as user " + user.name + ": no answer within " +
               std::to_string(kReadableCheckWait.count()) + " s";
    }
    if (refusal.error != 0) {
        return refusal_text(user, files, refusal);
    }
    return {};
}

} // namespace ventorelle
