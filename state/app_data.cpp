/*
 * Holds the agent's shared record, mirrors it into two JSON status files and steers the debug log.
 * Setters for the serial number, its validity, the connection flag and the firmware versions store
 * the value first, then rewrite the matching file, which also publishes the identity to
 * agent_status(); the other setters only store. The log is standard error itself: AppData_freopen
 * starts it empty, and AppData_wr_to_logfile reopens it on later calls, emptying it at the size
 * limit. keep_log_on_stderr switches both off.
 */
#include "state/app_data.h"

#include "state/agent_status.h"
#include "state/paths.h"
#include "state/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

AppDataRecord AppData;

namespace {

// The desktop application only reads the status files; the debug log may
// carry details of the device and the link, so it stays private.
constexpr mode_t kStatusFileMode = 0644;
constexpr mode_t kDebugLogMode = 0600;

// The member pointer lets one function serve all the flag setters. Any nonzero value is stored as
// 1, so 5 and -1 both read back as true; a null record gives -1.
int set_flag(AppDataRecord *app, std::uint8_t AppDataRecord::*field, int value) {
    if (app == nullptr) {
        return -1;
    }
    app->*field = static_cast<std::uint8_t>(value != 0 ? 1 : 0);
    return 0;
}

// A null record reads as false, so a caller cannot tell it from a cleared flag.
bool get_flag(const AppDataRecord *app, std::uint8_t AppDataRecord::*field) {
    return app != nullptr && app->*field != 0;
}

void store_version(std::uint8_t (&bytes)[4], std::uint32_t v) {
    bytes[0] = static_cast<std::uint8_t>(v >> 24);
    bytes[1] = static_cast<std::uint8_t>(v >> 16);
    bytes[2] = static_cast<std::uint8_t>(v >> 8);
    bytes[3] = static_cast<std::uint8_t>(v);
}

// Undoes store_version. The casts come before the shifts because a byte would otherwise be
// promoted to int, and a first byte of 128 or more would reach its sign bit.
std::uint32_t version_of(const std::uint8_t (&bytes)[4]) {
    return (static_cast<std::uint32_t>(bytes[0]) << 24) |
           (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

// The operator's record follows every write of the status files.
void publish_identity(const AppDataRecord *app) {
    // The false given for attached has no effect, as set_identity works out presence itself. While
    // valid_serial_number is set, every status file write therefore also reports the device as
    // attached.
    ventorelle::agent_status().set_identity({.attached = false,
                                             .identified = app->valid_serial_number != 0,
                                             .serial = app->serial_number,
                                             .model = app->zr5_model,
                                             .mcu_version = version_of(app->zr5_MCU_FW_Version),
                                             .dsp_version = version_of(app->zr5_DSP_FW_Version)});
}

// Set through keep_log_on_stderr; while true, descriptor 2 is neither replaced nor truncated here.
bool log_on_stderr = false;

// A start begins with an empty log; if that first reopen fails, the next
// successful one empties it instead.
bool log_truncate_pending = false;

// The size of the file standard error writes to, 0 when it is no regular
// file (e.g. "/dev/null" before the log was first opened).
long stderr_file_size() {
    // Asks the descriptor rather than a path, so the answer holds even when the log file was
    // renamed or deleted while open.
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return static_cast<long>(st.st_size);
}

void empty_stderr_in_place() {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        // Buffered text goes out before the cut, or it would turn up in the emptied file. The seek
        // back to 0 is needed because ftruncate leaves the offset where it was, and a descriptor
        // without O_APPEND would then write behind a gap of zero bytes.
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
    // A truncation still owed from a failed reopen is made up for here, even when the caller asked
    // to append.
    truncate = truncate || log_truncate_pending;
    int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : O_APPEND);
    // Flushed while descriptor 2 still points at the old target, so that earlier text stays there.
    std::fflush(stderr);
    int fd = ventorelle::open_work_file(path, flags, kDebugLogMode);
    if (fd < 0) {
        // Standard error keeps its earlier target (a log whose folder was
        // removed, say) and goes on writing there; the limit holds for it
        // all the same. The next tick tries the reopen again.
        if (truncate) {
            empty_stderr_in_place();
        }
        // Remembers only a truncating attempt. A null log_file is how a failed reopen shows, since
        // the return value is 0 either way.
        log_truncate_pending = truncate;
        app->log_file = nullptr;
        return 0;
    }
    // If descriptor 2 was closed, open may hand out 2 itself; closing fd would then close the log
    // just opened.
    if (fd != STDERR_FILENO) {
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    log_truncate_pending = false;
    // Clears an error mark left on the stream by writes to the earlier target.
    std::clearerr(stderr);
    app->log_file = stderr;
    return 0;
}

} // namespace

// Resets the record in memory only: no status file is written and nothing is published.
// callback_execution is the one flag that starts at 1. Fields not assigned here, such as
// zr5_device_to_update, keep what they held.
int AppData_init(AppDataRecord *app) {
    if (app == nullptr) {
        return -1;
    }
    app->serial_number = 0;
    app->zr5_model = 0;
    app->valid_serial_number = 0;
    app->callback_execution = 1;
    app->client_is_connected = 0;
    app->client_tried_connection = 0;
    app->client_is_updating_fw = 0;
    app->client_end_updating_fw = 0;
    app->timer_was_set = 0;
    app->debug_level = 0;
    app->log_file = nullptr;
    store_version(app->zr5_MCU_FW_Version, 0);
    store_version(app->zr5_DSP_FW_Version, 0);
    return 0;
}

// Publishes at once with the validity flag as it stands. Marking a new number valid before storing
// it here would therefore publish the old serial as identified. The result is 0 even when the file
// could not be written.
int AppData_set_serial_number(AppDataRecord *app, std::uint32_t serial_number) {
    if (app == nullptr) {
        return -1;
    }
    app->serial_number = serial_number;
    Appdata_wr_to_json(app);
    return 0;
}

std::uint32_t AppData_get_serial_number(const AppDataRecord *app) {
    return app != nullptr ? app->serial_number : 0;
}

std::int32_t AppData_get_zr5_model(const AppDataRecord *app) {
    return app != nullptr ? app->zr5_model : 0;
}

int AppData_set_zr5_device_to_update(AppDataRecord *app, int value) {
    return set_flag(app, &AppDataRecord::zr5_device_to_update, value);
}
bool AppData_get_zr5_device_to_update(const AppDataRecord *app) {
    return get_flag(app, &AppDataRecord::zr5_device_to_update);
}
int AppData_set_zr5_file_downloaded(AppDataRecord *app, int value) {
    return set_flag(app, &AppDataRecord::zr5_file_downloaded, value);
}
bool AppData_get_zr5_file_downloaded(const AppDataRecord *app) {
    return get_flag(app, &AppDataRecord::zr5_file_downloaded);
}
// The null check inside set_flag comes first, so the file is rewritten only for a real record. It
// is rewritten even when the flag keeps its value.
int AppData_set_valid_serial_number(AppDataRecord *app, int value) {
    if (set_flag(app, &AppDataRecord::valid_serial_number, value) != 0) {
        return -1;
    }
    Appdata_wr_to_json(app);
    return 0;
}
bool AppData_get_valid_serial_number(const AppDataRecord *app) {
    return get_flag(app, &AppDataRecord::valid_serial_number);
}
int AppData_set_callback_execution(AppDataRecord *app, int value) {
    return set_flag(app, &AppDataRecord::callback_execution, value);
}
bool AppData_get_callback_execution(const AppDataRecord *app) {
    return get_flag(app, &AppDataRecord::callback_execution);
}
// Rewrites the user data file for its wss_connected entry. The identity is published again as
// well, but when it is unchanged the status listeners stay quiet.
int AppData_set_client_is_connected(AppDataRecord *app, int value) {
    if (set_flag(app, &AppDataRecord::client_is_connected, value) != 0) {
        return -1;
    }
    Appdata_wr_to_json(app);
    return 0;
}
bool AppData_get_client_is_connected(const AppDataRecord *app) {
    return get_flag(app, &AppDataRecord::client_is_connected);
}
int AppData_set_client_tried_connection(AppDataRecord *app, int value) {
    return set_flag(app, &AppDataRecord::client_tried_connection, value);
}
bool AppData_get_client_tried_connection(const AppDataRecord *app) {
    return get_flag(app, &AppDataRecord::client_tried_connection);
}
int AppData_set_client_is_updating_fw(AppDataRecord *app, int value) {
    return set_flag(app, &AppDataRecord::client_is_updating_fw, value);
}
bool AppData_get_client_is_updating_fw(const AppDataRecord *app) {
    return get_flag(app, &AppDataRecord::client_is_updating_fw);
}
int AppData_set_client_end_updating_fw(AppDataRecord *app, int value) {
    return set_flag(app, &AppDataRecord::client_end_updating_fw, value);
}
bool AppData_get_client_end_updating_fw(const AppDataRecord *app) {
    return get_flag(app, &AppDataRecord::client_end_updating_fw);
}
int AppData_set_timer_was_set(AppDataRecord *app, int value) {
    return set_flag(app, &AppDataRecord::timer_was_set, value);
}
bool AppData_get_timer_was_set(const AppDataRecord *app) {
    return get_flag(app, &AppDataRecord::timer_was_set);
}

// Stored as given, with no range check; level 0 makes AppData_wr_to_logfile leave the log alone.
int AppData_set_debug_level(AppDataRecord *app, int level) {
    if (app == nullptr) {
        return -1;
    }
    app->debug_level = level;
    return 0;
}

int AppData_get_debug_level(const AppDataRecord *app) {
    return app != nullptr ? app->debug_level : 0;
}

// Both version setters rewrite the whole version file, so setting MCU and then DSP writes it
// twice, the first time with the earlier DSP version.
int AppData_set_zr5_MCU_FW_Version(AppDataRecord *app, std::uint32_t version) {
    if (app == nullptr) {
        return -1;
    }
    store_version(app->zr5_MCU_FW_Version, version);
    AppData_wr_to_json_version(app);
    return 0;
}

int AppData_set_zr5_DSP_FW_Version(AppDataRecord *app, std::uint32_t version) {
    if (app == nullptr) {
        return -1;
    }
    store_version(app->zr5_DSP_FW_Version, version);
    AppData_wr_to_json_version(app);
    return 0;
}

int Appdata_wr_to_json(AppDataRecord *app) {
    if (app == nullptr) {
        return -1;
    }
    // Published before the file is opened, so the operator's record is current even when the
    // folder cannot be written.
    publish_identity(app);
    const std::string path = ventorelle::work_path(ventorelle::kUserDataFileName);
    std::FILE *f = ventorelle::fopen_work_file(path.c_str(), "w", kStatusFileMode);
    if (f == nullptr) {
        std::perror("Error opening file");
        return 1;
    }
    std::fprintf(f, "{\n");
    std::fprintf(f, "    \"Serial_Number\": %u,\n", app->serial_number);
    // This entry follows the validity of the serial number, not the presence seen by the hot-plug
    // watch: a device that is plugged in but not yet read shows false.
    std::fprintf(f, "    \"usb_connected\": %s,\n", app->valid_serial_number ? "true" : "false");
    std::fprintf(f, "    \"wss_connected\": %s\n", app->client_is_connected ? "true" : "false");
    std::fprintf(f, "}\n");
    std::fclose(f);
    return 0;
}

int AppData_wr_to_json_version(AppDataRecord *app) {
    if (app == nullptr) {
        return -1;
    }
    publish_identity(app);
    const std::string path = ventorelle::work_path(ventorelle::kVersionFileName);
    std::FILE *f = ventorelle::fopen_work_file(path.c_str(), "w", kStatusFileMode);
    if (f == nullptr) {
        std::perror("Error opening file");
        return 1;
    }
    char text[5000];
    const std::uint8_t *m = app->zr5_MCU_FW_Version;
    const std::uint8_t *d = app->zr5_DSP_FW_Version;
    // The text is built in full first and then written in one call. Twelve short numbers stay far
    // below the buffer size, so len is also the number of bytes stored.
    int len = std::snprintf(text, sizeof text,
                            "{\n    \"Ventorelle_Version\": \"%u.%u.%u.%u\",\n"
                            "    \"zr5_MCU_FW_Version\": \"%u.%u.%u.%u\",\n"
                            "    \"zr5_DSP_FW_Version\": \"%u.%u.%u.%u\"\n}\n",
                            SW_VERSION[0], SW_VERSION[1], SW_VERSION[2], SW_VERSION[3], m[0], m[1],
                            m[2], m[3], d[0], d[1], d[2], d[3]);
    if (len > 0) {
        std::fwrite(text, 1, static_cast<std::size_t>(len), f);
    }
    std::fclose(f);
    return 0;
}

// Begins a fresh log at `path`. When the log stays on standard error, the path is not opened and
// log_file simply names the stream.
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
    // Level 0 also leaves a pending truncation waiting until a later call with a nonzero level.
    if (app->debug_level == 0) {
        return 0;
    }
    // Measured on standard error itself: after a failed reopen it still
    // writes to the earlier log, which must not grow without limit.
    const long size = stderr_file_size();
    const std::string path = ventorelle::work_path(ventorelle::kDebugLogFileName);
    // Reopening by path on each call brings back a log file that was deleted meanwhile. Below the
    // limit it appends; a size exactly at the limit already empties the file.
    return reopen_stderr(app, path.c_str(), size >= ventorelle::kDebugLogLimit);
}

// Belongs before the first AppData_freopen: once descriptor 2 has been replaced by the log file,
// turning this on does not bring the earlier target back.
void ventorelle::keep_log_on_stderr(bool on) {
    log_on_stderr = on;
}
