#include "state/app_data.h"

AppDataRecord AppData;

namespace {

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

} // namespace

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
    app->user_data_file = {};
    app->version_file = {};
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
