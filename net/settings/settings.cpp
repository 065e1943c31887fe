#include "net/settings/settings.h"

#include "net/settings/identity_files.h"
#include "net/settings/settings_keys.h"
#include "net/settings/small_file.h"

#include <cstdlib>
#include <utility>

namespace ventorelle {

std::optional<NetSettings> parse_net_settings(std::string_view text, const std::string &file_name,
                                              SettingsError &error) {
    auto parsed = parse_settings_text(text, file_name, error);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(parsed->settings);
}

std::optional<NetSettings> load_net_settings(const std::string &path, SettingsError &error,
                                             SettingsReport *report) {
    std::string text;
    if (const std::string problem = read_small_file(path, kMaxSettingsFileSize, text);
        !problem.empty()) {
        error.message = path + ": cannot read settings file: " + problem;
        return std::nullopt;
    }
    auto parsed = parse_settings_text(text, path, error);
    if (!parsed) {
        return std::nullopt;
    }
    NetSettings &settings = parsed->settings;
    std::string problem;
    auto proxy = choose_proxy(
        settings.proxy, {settings.server_host_name, settings.sync_server_address},
        [](const char *name) { return std::getenv(name); }, problem);
    if (!proxy) {
        error.message = problem;
        return std::nullopt;
    }
    settings.proxy = std::move(*proxy);
    if (settings.proxy.address) {
        settings.proxy_for_library = library_proxy_text(*settings.proxy.address);
    }
    if (parsed->cert.line != 0 &&
        !load_identity_files(path, *parsed, parsed->settings, error, report)) {
        return std::nullopt;
    }
    if (report != nullptr) {
        report->files.push_back({path, 0, {}});
        if (parsed->cert.line != 0) {
            report->files.push_back(parsed->cert);
            report->files.push_back(parsed->key);
        }
    }
    return std::move(parsed->settings);
}

} // namespace ventorelle
