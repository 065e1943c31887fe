#include "state/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ventorelle {
namespace {

// The folder the process was started in, taken before main() runs: the
// daemon later works in "/tmp", and a relative path given to the launcher
// must name the same place in the daemon.
std::string current_folder() {
    std::vector<char> buffer(256);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}
const std::string start_folder = current_folder();

std::string from_env(const char *name, std::string_view fallback) {
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::string(fallback);
    }
    std::string path = value;
    if (path.front() != '/' && !start_folder.empty()) {
        path = start_folder + (start_folder.back() == '/' ? "" : "/") + path;
    }
    return path;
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

const std::string &state_dir() {
    static const std::string dir = from_env("VENTORELLE_STATE_DIR", kDefaultStateDir);
    return dir;
}

std::string work_path(std::string_view name) {
    std::string p = work_dir();
    p += '/';
    p += name;
    return p;
}

} // namespace ventorelle
