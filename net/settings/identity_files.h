// The client certificate and key files that the settings name: read, checked
// together, and their dates looked at, before any network context is made.
#pragma once

#include "net/settings/settings.h"
#include "net/settings/settings_keys.h"

#include <string>

namespace ventorelle {

// Reads the files of `parsed` into the record's client_cert_pem and
// client_key_pem and checks that both parse and belong together; `path` is
// the settings file's, for messages, which never hold the key's text. A
// certificate out of its dates is a warning of the `report`, not a refusal.
bool load_identity_files(const std::string &path, const ParsedSettings &parsed,
                         NetSettings &settings, SettingsError &error, SettingsReport *report);

} // namespace ventorelle
