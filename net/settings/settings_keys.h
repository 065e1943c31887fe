// The keys of the settings file: what each one takes, and the rules across
// keys (the required ones, the certificate and key given together).
#pragma once

#include "net/settings/settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace ventorelle {

// The settings as the text gives them, with the lines that name the client
// certificate and key files (line 0: not given). The files are not read.
struct ParsedSettings {
    NetSettings settings;
    SettingsFile cert{{}, 0, "client_cert_file"};
    SettingsFile key{{}, 0, "client_key_file"};
};

// Parses settings text that came from `path` (used in messages only). No
// message carries a secret value.
std::optional<ParsedSettings> parse_settings_text(std::string_view text, const std::string &path,
                                                  SettingsError &error);

} // namespace ventorelle
