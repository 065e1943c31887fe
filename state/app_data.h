// The agent's single record of state and the two status files and the debug
// log that publish it.
//
// One global instance, also named AppData, lives for the whole process. It has
// no lock: the main thread writes it only before the sync thread starts, and
// from then on only the sync thread does.
#pragma once

#include "state/whole_file.h"

#include <cstdint>
#include <cstdio>

// The agent's own version, shown in the version file and reported to the
// sync server.
inline constexpr std::uint8_t SW_VERSION[4] = {1, 2, 2, 2};

struct AppData {
    std::uint32_t serial_number;
    std::int32_t zr5_model;
    std::uint8_t zr5_device_to_update;
    std::uint8_t zr5_file_downloaded;
    std::uint8_t valid_serial_number;
    std::uint8_t callback_execution;
    std::uint8_t client_is_connected;
    std::uint8_t client_tried_connection;
    std::uint8_t client_is_updating_fw;
    std::uint8_t client_end_updating_fw;
    std::uint8_t timer_was_set;
    std::int32_t debug_level;
    std::FILE *log_file;
    std::uint8_t zr5_MCU_FW_Version[4];
    std::uint8_t zr5_DSP_FW_Version[4];
    // How each desktop file stands after its last write: one that failed is
    // written again by AppData_catch_up_files.
    ventorelle::CatchUp user_data_file;
    ventorelle::CatchUp version_file;
};

// The record type under a name that the global instance below does not hide.
using AppDataRecord = struct AppData;

extern AppDataRecord AppData;

int AppData_init(AppDataRecord *app);

int AppData_set_serial_number(AppDataRecord *app, std::uint32_t serial_number);
std::uint32_t AppData_get_serial_number(const AppDataRecord *app);
std::int32_t AppData_get_zr5_model(const AppDataRecord *app);

int AppData_set_zr5_device_to_update(AppDataRecord *app, int value);
bool AppData_get_zr5_device_to_update(const AppDataRecord *app);
int AppData_set_zr5_file_downloaded(AppDataRecord *app, int value);
bool AppData_get_zr5_file_downloaded(const AppDataRecord *app);
int AppData_set_valid_serial_number(AppDataRecord *app, int value);
bool AppData_get_valid_serial_number(const AppDataRecord *app);
int AppData_set_callback_execution(AppDataRecord *app, int value);
bool AppData_get_callback_execution(const AppDataRecord *app);
int AppData_set_client_is_connected(AppDataRecord *app, int value);
bool AppData_get_client_is_connected(const AppDataRecord *app);
int AppData_set_client_tried_connection(AppDataRecord *app, int value);
bool AppData_get_client_tried_connection(const AppDataRecord *app);
int AppData_set_client_is_updating_fw(AppDataRecord *app, int value);
bool AppData_get_client_is_updating_fw(const AppDataRecord *app);
int AppData_set_client_end_updating_fw(AppDataRecord *app, int value);
bool AppData_get_client_end_updating_fw(const AppDataRecord *app);
int AppData_set_timer_was_set(AppDataRecord *app, int value);
bool AppData_get_timer_was_set(const AppDataRecord *app);
int AppData_set_debug_level(AppDataRecord *app, int level);
int AppData_get_debug_level(const AppDataRecord *app);

int AppData_set_zr5_MCU_FW_Version(AppDataRecord *app, std::uint32_t version);
int AppData_set_zr5_DSP_FW_Version(AppDataRecord *app, std::uint32_t version);

// Status files, each replaced whole (whole_file.h); 0, or 1 when the new file
// is not in place: it cannot be opened ("Error opening file") or written
// ("Error writing file", a full disk). A failure is told once until a write
// of that file succeeds again.
int Appdata_wr_to_json(AppDataRecord *app);
int AppData_wr_to_json_version(AppDataRecord *app);
// Writes again, from the record as it stands, each status file whose last
// write failed; the supervision tick calls it, so that the files catch up
// once space or the folder is back, without waiting for the next change.
void AppData_catch_up_files(AppDataRecord *app);

// Debug log: standard error reopened on it, emptied at start and once it has
// reached kDebugLogLimit (debug_log.h).
int AppData_freopen(AppDataRecord *app, const char *path);
int AppData_wr_to_logfile(AppDataRecord *app);
