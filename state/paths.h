// Where the agent keeps its files and finds its outside programs.
//
// The shipped values are fixed; the environment variables VENTORELLE_WORK_DIR,
// VENTORELLE_DEVICE_TOOL and VENTORELLE_SETTINGS override them so that tests
// and packaging run the very binary that ships, in a folder of their own.
#pragma once

#include <string>
#include <string_view>

namespace ventorelle {

inline constexpr std::string_view kDefaultWorkDir = "/tmp/com.morvandel.Ventorelle";
inline constexpr std::string_view kDefaultDeviceTool =
    "/Library/Application Support/Morvandel/TOOLS/./CLI_TOOL_DARWIN";

inline constexpr std::string_view kLockFileName = ".Ventorelle-lock";
inline constexpr std::string_view kUserDataFileName = "Ventorelle_UserData.json";
inline constexpr std::string_view kVersionFileName = "Ventorelle_Version.json";
inline constexpr std::string_view kDebugLogFileName = "Ventorelle_Debug.log";
inline constexpr std::string_view kTempFirmwareFileName = "temp.bin";
// The operator's status record beside the two status files.
inline constexpr std::string_view kStatusFileName = "Ventorelle_Status.json";
// The firmware history, in the state folder: it outlives reboots.
inline constexpr std::string_view kHistoryFileName = "history.jsonl";
#ifdef __APPLE__
inline constexpr std::string_view kDefaultStateDir =
    "/Library/Application Support/Morvandel/Ventorelle";
#else
inline constexpr std::string_view kDefaultStateDir = "/var/lib/ventorelle";
#endif
// Held by every device tool run for the tool's whole life, so that no two
// runs overlap, also across a restart of the agent.
inline constexpr std::string_view kToolLockFileName = ".Ventorelle-tool-lock";

// Each value is read from the environment once, on first use; a relative
// path there is taken from the folder the process was started in.
const std::string &work_dir();
const std::string &device_tool_path();
const std::string &settings_path();
// VENTORELLE_STATE_DIR overrides.
const std::string &state_dir();

// work_dir() + "/" + name
std::string work_path(std::string_view name);

} // namespace ventorelle
