// The read-only settings of the server link, read once at start from the
// settings file ("key = value" lines) before any thread is started.
#pragma once

#include "net/settings/proxy_rule.h"
#include "net/settings/small_file.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // The files the two were read from, and which version of each: the sync
    // thread's client identity (identity_holder.h) reads them again when
    // they change. Empty paths: none given.
    std::string client_cert_file;
    std::string client_key_file;
    ventorelle::FileStamp client_cert_stamp{};
    ventorelle::FileStamp client_key_stamp{};
    // The proxy of the link and the download: the proxy line's value, then,
    // once load_net_settings() has applied the rule, the choice it made.
    ventorelle::ProxyChoice proxy;
    // The chosen proxy as the network library takes it: a secret; empty
    // for none.
    std::string proxy_for_library;
};

namespace ventorelle {

// Exit status of a start refused for bad settings (EX_CONFIG).
inline constexpr int kBadSettingsStatus = 78;

// The settings file, the certificate and the key are each at most this long.
inline constexpr std::size_t kMaxSettingsFileSize = 64 * 1024;

struct SettingsError {
    // One line naming the file, the line and the problem; never a secret.
    std::string message;
};

// Parses settings text that came from `file_name` (used in messages only).
// The certificate and key files that the text names are not read here, so
// client_cert_pem and client_key_pem stay empty.
std::optional<NetSettings> parse_net_settings(std::string_view text, const std::string &file_name,
                                              SettingsError &error);

// A file that the settings check read: the settings file itself (line 0, no
// key) or a file that a line of it names.
struct SettingsFile {
    std::string path;
    int line = 0;
    std::string key;
};

// What a settings check found beside the record.
struct SettingsReport {
    // Findings that do not stop a start, one line each in the form of an
    // error's ("<file>:<line>: <problem>"), such as a client certificate out
    // of its dates.
    std::vector<std::string> warnings;
    // Every file read, the settings file first.
    std::vector<SettingsFile> files;
};

// Reads and parses the settings file at `path`, then reads the certificate
// and key files named in it and checks that both parse and belong together:
// every check of a start's settings is made here, and the proxy rule is
// applied with the process's environment. Files that are not regular
// files are refused without blocking. With a `report`, also says what it
// read and what it warns of.
std::optional<NetSettings> load_net_settings(const std::string &path, SettingsError &error,
                                             SettingsReport *report = nullptr);

// The process-wide settings: installed once by main before the worker
// threads start, read-only afterwards.
const NetSettings &net_settings();
void install_net_settings(NetSettings settings);

} // namespace ventorelle
