/*
 * Finds processes by name through libproc and terminates the extra ones. killProcessByName takes
 * one list of pids and walks it twice, first to count the matches, then to terminate them while
 * skipping itself. Both walks read the process information afresh, so a process that ended in
 * between is passed over.
 */
#include "app/single_instance.h"

#include "platform/libproc.h"

#include <unistd.h>

#include <array>
#include <cstring>

namespace ventorelle {
namespace {

constexpr int kMaxProcesses = 4096;

bool read_bsdinfo(int pid, proc_bsdinfo &info) {
    const int size = static_cast<int>(sizeof info);
    // A short or failed read, as for a process that has ended, counts as no information.
    return proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, size) == size;
}

bool name_is(const proc_bsdinfo &info, const char *name) {
    return std::strncmp(info.pbi_name, name, sizeof info.pbi_name) == 0;
}

} // namespace

bool process_has_name(int pid, const char *name) {
    proc_bsdinfo info{};
    return pid > 0 && name != nullptr && read_bsdinfo(pid, info) && name_is(info, name);
}

} // namespace ventorelle

void killProcessByName(const char *name) {
    using namespace ventorelle;
    if (name == nullptr) {
        return;
    }
    std::array<int, kMaxProcesses> pids{};
    const int listed = proc_listallpids(pids.data(), static_cast<int>(sizeof(int) * pids.size()));
    if (listed <= 0) {
        return;
    }

    int count = 0;
    for (int i = 0; i < listed; ++i) {
        proc_bsdinfo info{};
        if (read_bsdinfo(pids[static_cast<std::size_t>(i)], info) && name_is(info, name)) {
            ++count;
        }
    }
    if (count < 2) {
        return;
    }

    const int self = static_cast<int>(::getpid());
    for (int i = 0; i < listed; ++i) {
        const int pid = pids[static_cast<std::size_t>(i)];
        proc_bsdinfo info{};
        if (pid == self || !read_bsdinfo(pid, info) || !name_is(info, name)) {
            continue;
        }
        // With three matches, the caller included, count goes 3, 2, 1 and both others are
        // terminated; if the caller has another name, one match is left running.
        if (count >= 2) {
            --count;
            int sig = 0;
            proc_terminate(pid, &sig);
        }
    }
}
