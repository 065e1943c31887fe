#include "state/app_data.h"

#include "state/identity_mirror.h"
#include "state/paths.h"
#include "state/whole_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The desktop application only reads them.
constexpr mode_t kStatusFileMode = 0644;

// The file written whole (whole_file.h); 0, or 1 when it is not in place.
// A failure is told once per run of failures, with the step that failed, so
// that a retry each tick on a full disk does not fill the log.
int publish(std::string_view name, const std::string &text, ventorelle::CatchUp &standing) {
    const std::string dir = ventorelle::work_dir();
    const ventorelle::WriteResult done = ventorelle::replace_file_whole(
        dir, std::string(name), text, kStatusFileMode, ventorelle::AtName::own_file_only);
    if (standing.note(done)) {
        if (done.failed_at == ventorelle::WriteStep::open) {
            errno = done.error;
            std::perror("Error opening file");
        } else {
            std::fprintf(stderr, "Error writing file %s/%.*s: %s\n", dir.c_str(),
                         static_cast<int>(name.size()), name.data(), std::strerror(done.error));
        }
    }
    return done ? 0 : 1;
}

} // namespace

int Appdata_wr_to_json(AppDataRecord *app) {
    if (app == nullptr) {
        return -1;
    }
    ventorelle::publish_identity(app);
    char text[256];
    const int len = std::snprintf(text, sizeof text,
                                  "{\n    \"Serial_Number\": %u,\n    \"usb_connected\": %s,\n"
                                  "    \"wss_connected\": %s\n}\n",
                                  app->serial_number, app->valid_serial_number ? "true" : "false",
                                  app->client_is_connected ? "true" : "false");
    return publish(ventorelle::kUserDataFileName,
                   std::string(text, static_cast<std::size_t>(std::max(len, 0))),
                   app->user_data_file);
}

int AppData_wr_to_json_version(AppDataRecord *app) {
    if (app == nullptr) {
        return -1;
    }
    ventorelle::publish_identity(app);
    char text[5000];
    const std::uint8_t *m = app->zr5_MCU_FW_Version;
    const std::uint8_t *d = app->zr5_DSP_FW_Version;
    const int len = std::snprintf(text, sizeof text,
                                  "{\n    \"Ventorelle_Version\": \"%u.%u.%u.%u\",\n"
                                  "    \"zr5_MCU_FW_Version\": \"%u.%u.%u.%u\",\n"
                                  "    \"zr5_DSP_FW_Version\": \"%u.%u.%u.%u\"\n}\n",
                                  SW_VERSION[0], SW_VERSION[1], SW_VERSION[2], SW_VERSION[3], m[0],
                                  m[1], m[2], m[3], d[0], d[1], d[2], d[3]);
    return publish(ventorelle::kVersionFileName,
                   std::string(text, static_cast<std::size_t>(std::max(len, 0))),
                   app->version_file);
}

void AppData_catch_up_files(AppDataRecord *app) {
    if (app == nullptr) {
        return;
    }
    // What the record holds now is what the file should show.
    if (app->user_data_file.behind()) {
        Appdata_wr_to_json(app);
    }
    if (app->version_file.behind()) {
        AppData_wr_to_json_version(app);
    }
}
