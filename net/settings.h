// The read-only settings of the server link, read once at start from the
// settings file ("key = value" lines) before any thread is started.
#pragma once

#include <optional>
#include <string>

struct NetSettings {
    std::string sync_server_address;
    std::string server_host_name;
    int sync_server_port = 8002;
    std::string sync_path = "/";
    std::string sync_protocol_name = "lws-mv-zr5-comm";
    int download_port = 443;
    std::string download_pass = "m4927"; // secret: never logged or shown
    std::string client_cert_pem;         // empty: no client certificate
    std::string client_key_pem;          // secret: never logged or shown
};

namespace ventorelle {

// Exit status of a start refused for bad settings (EX_CONFIG).
inline constexpr int kBadSettingsStatus = 78;

struct SettingsError {
    // One line naming the file, the line and the problem; never a value.
    std::string message;
};

// Parses the settings file at `path`. Certificate and key files named in it
// are read into memory here.
std::optional<NetSettings> load_net_settings(const std::string &path, SettingsError &error);

// The process-wide settings: installed once by main before the worker
// threads start, read-only afterwards.
const NetSettings &net_settings();
void install_net_settings(NetSettings settings);

} // namespace ventorelle
