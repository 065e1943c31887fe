#include "state/app_data.h"

#include "state/identity_mirror.h"
#include "state/paths.h"
#include "state/work_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

// The desktop application only reads them.
constexpr mode_t kStatusFileMode = 0644;

} // namespace

int Appdata_wr_to_json(AppDataRecord *app) {
    if (app == nullptr) {
        return -1;
    }
    ventorelle::publish_identity(app);
    const std::string path = ventorelle::work_path(ventorelle::kUserDataFileName);
    std::FILE *f = ventorelle::fopen_work_file(path.c_str(), "w", kStatusFileMode);
    if (f == nullptr) {
        std::perror("Error opening file");
        return 1;
    }
    std::fprintf(f, "{\n");
    std::fprintf(f, "    \"Serial_Number\": %u,\n", app->serial_number);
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
    ventorelle::publish_identity(app);
    const std::string path = ventorelle::work_path(ventorelle::kVersionFileName);
    std::FILE *f = ventorelle::fopen_work_file(path.c_str(), "w", kStatusFileMode);
    if (f == nullptr) {
        std::perror("Error opening file");
        return 1;
    }
    char text[5000];
    const std::uint8_t *m = app->zr5_MCU_FW_Version;
    const std::uint8_t *d = app->zr5_DSP_FW_Version;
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
