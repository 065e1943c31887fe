// Whether the service's user can read what the settings check read. Run as
// root, --check-settings reads every file whatever its mode, while the
// service reads them as its own user: a key that only root can read would
// pass the check and stop the service's start.
#pragma once

#include "net/settings/settings.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ventorelle {

// The user that the packaged service runs as.
inline constexpr std::string_view kDefaultServiceUser = "ventorelle";

struct ServiceUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user called `name` from the user database, or nothing.
std::optional<ServiceUser> find_service_user(const std::string &name);

// How long the check may take before it is given up (a file system that does
// not answer).
inline constexpr std::chrono::seconds kReadableCheckWait{10};

// Opens each file for reading as `user` (its groups, its group and its uid,
// in a child process that drops root for good), the way the service would.
// `files` come from a SettingsReport, the settings file first. Must be called
// as root. Returns an empty text when every file opens, else one line:
// "<file>:<line>: user <name> cannot read <key> "<path>": <reason>", or for
// the settings file itself "<file>: user <name> cannot read the settings
// file: <reason>".
std::string check_readable_as(const ServiceUser &user, const std::vector<SettingsFile> &files);

} // namespace ventorelle
