#include "state/debug_log.h"

#include "state/app_data.h"
#include "state/paths.h"
#include "state/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The log may carry details of the device and the link, so it stays private.
constexpr mode_t kDebugLogMode = 0600;

bool log_on_stderr = false;

// A start begins with an empty log; if that first reopen fails, the next
// successful one empties it instead.
bool log_truncate_pending = false;

// The size of the file standard error writes to, 0 when it is no regular
// file (e.g. "/dev/null" before the log was first opened).
long stderr_file_size() {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return static_cast<long>(st.st_size);
}

void empty_stderr_in_place() {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        std::fflush(stderr);
        if (::ftruncate(STDERR_FILENO, 0) == 0) {
            ::lseek(STDERR_FILENO, 0, SEEK_SET);
        }
    }
}

// Points standard error at the debug log; fd 2 is replaced in place so that
// the library's emitter and perror() follow without knowing. The stream
// itself stays the same; the daemon made it unbuffered when it reopened it.
int reopen_stderr(AppDataRecord *app, const char *path, bool truncate) {
    truncate = truncate || log_truncate_pending;
    int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : O_APPEND);
    std::fflush(stderr);
    int fd = ventorelle::open_work_file(path, flags, kDebugLogMode);
    if (fd < 0) {
        // Standard error keeps its earlier target (a log whose folder was
        // removed, say) and goes on writing there; the limit holds for it
        // all the same. The next tick tries the reopen again.
        if (truncate) {
            empty_stderr_in_place();
        }
        log_truncate_pending = truncate;
        app->log_file = nullptr;
        return 0;
    }
    if (fd != STDERR_FILENO) {
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    log_truncate_pending = false;
    std::clearerr(stderr);
    app->log_file = stderr;
    return 0;
}

} // namespace

int AppData_freopen(AppDataRecord *app, const char *path) {
    if (app == nullptr || path == nullptr) {
        return -1;
    }
    if (log_on_stderr) {
        app->log_file = stderr;
        return 0;
    }
    return reopen_stderr(app, path, true);
}

int AppData_wr_to_logfile(AppDataRecord *app) {
    if (app == nullptr) {
        return -1;
    }
    if (log_on_stderr) {
        return 0;
    }
    if (app->debug_level == 0) {
        return 0;
    }
    // Measured on standard error itself: after a failed reopen it still
    // writes to the earlier log, which must not grow without limit.
    const long size = stderr_file_size();
    const std::string path = ventorelle::work_path(ventorelle::kDebugLogFileName);
    return reopen_stderr(app, path.c_str(), size >= ventorelle::kDebugLogLimit);
}

void ventorelle::keep_log_on_stderr(bool on) {
    log_on_stderr = on;
}
