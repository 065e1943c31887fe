#include "state/paths.h"

#include <cstdlib>

namespace ventorelle {
namespace {

std::string from_env(const char *name, std::string_view fallback) {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
        return value;
    }
    return std::string(fallback);
}

} // namespace

const std::string &work_dir() {
    static const std::string dir = [] {
        std::string d = from_env("VENTORELLE_WORK_DIR", kDefaultWorkDir);
        while (d.size() > 1 && d.back() == '/') {
            d.pop_back();
        }
        return d;
    }();
    return dir;
}

const std::string &device_tool_path() {
    static const std::string path = from_env("VENTORELLE_DEVICE_TOOL", kDefaultDeviceTool);
    return path;
}

const std::string &settings_path() {
    static const std::string path =
        from_env("VENTORELLE_SETTINGS", VENTORELLE_DEFAULT_SETTINGS_PATH);
    return path;
}

std::string work_path(std::string_view name) {
    std::string p = work_dir();
    p += '/';
    p += name;
    return p;
}

} // namespace ventorelle
