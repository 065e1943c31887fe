// Runs the device tool, the maker's command-line program that does all USB
// work with the audio interface, and collects what it prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ventorelle {

// Replies that the runner makes itself.
inline constexpr std::string_view kToolStartFailedReply = "ERR";
inline constexpr std::string_view kToolFailedReply = "00000DEADBEE00000";

// The tool's own failure texts; they count only as its entire output.
inline constexpr std::string_view kToolTimedOutText = "Operation timed out.";
inline constexpr std::string_view kToolIoErrorText = "Input/Output Error.";

// Output of this many characters or more is not a reply of the tool.
inline constexpr std::size_t kToolReplyLimit = 32;

} // namespace ventorelle

// Starts the tool at ventorelle::device_tool_path() with args as its
// arguments, each passed unchanged as one argument (no command interpreter),
// reads its standard output to the end, waits for it and returns the reply:
// the output itself, kToolFailedReply for a failure text or an over-long
// output, kToolStartFailedReply when no pipe or child could be made. A tool
// that cannot be executed yields the empty text. The tool inherits standard
// input and standard error and no other open file of the agent.
std::string run_cli_tool(const std::vector<std::string> &args);
