// Runs the device tool, the maker's command-line program that does all USB
// work with the audio interface, and collects what it prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// A query run ("-w ...") that has not closed its output and ended by then is
// ended, with everything it started, and counts as the device timing out.
inline constexpr std::chrono::seconds kToolQueryLimit{10};

// What may cut a run short.
struct ToolRunLimits {
    std::chrono::milliseconds query_limit = kToolQueryLimit;
    // Readable when the agent stops: a query then ends at once; a firmware
    // install is waited for (one line says so). -1: nothing stops a run.
    int stop_fd = -1;
};

// What a run is for, as its caller says it. A query ("-w ...") is bounded by
// the limits; a firmware install ("-MCU"/"-DSP" "-u" FILE) is never ended by
// the agent, since a device stopped mid-flash could be left unusable.
enum class ToolRun : std::uint8_t { query, install };

// What a run gives: the reply, with the failure texts and over-long output
// folded into kToolFailedReply, and the tool's own words before that
// folding (empty when no tool ran), which the operator's record names.
struct ToolAnswer {
    std::string reply;
    std::string words;
};

// Forgets whether the tool was found usable, so that the next run reports an
// unusable tool again: the sync thread calls it once the debug log is open,
// since the first run, at start, logs to nowhere.
void forget_tool_state();

// One run of the tool with the given limits, as run_cli_tool() describes it.
ToolAnswer run_tool(const std::vector<std::string> &args, ToolRun run, const ToolRunLimits &limits);

// One run with the agent's limits (kToolQueryLimit, cut short by the
// agent's stop), or the seam's answer when one is set.
ToolAnswer run_device_tool(const std::vector<std::string> &args, ToolRun run);

// What answers instead of the device tool, where none can run (the fuzz
// targets): the tool's words, taken as the reply unfolded. Set once at
// start, before any thread; nullptr, the default, runs the tool.
using ToolRunnerSeam = std::string (*)(const std::vector<std::string> &args, ToolRun run);
void set_tool_runner_seam(ToolRunnerSeam seam);

} // namespace ventorelle

// The reply of run_device_tool(). Its callers name the run only through the
// options: "-MCU" or "-DSP" followed by "-u" is an install, anything else a
// query.
//
// Starts the tool at ventorelle::device_tool_path() with args as its
// arguments, each passed unchanged as one argument (no command interpreter),
// in a process group of its own, reads its standard output to the end, waits
// for it and returns the reply: the output itself, kToolFailedReply for a
// failure text or an over-long output, kToolStartFailedReply when no pipe or
// child could be made. A tool that cannot be executed yields the empty text
// (logged once each time the tool turns unusable or usable again).
//
// Runs never overlap: each first takes the tool lock of the work folder,
// which the tool holds for its life. A query that cannot have the lock, does
// not end within kToolQueryLimit or is cut short by the agent's stop yields
// what the tool's own "Operation timed out." gives: kToolFailedReply; the
// tool's process group is then ended. The tool inherits standard input,
// standard error and the locked descriptor (as descriptor 3), and no other
// open file of the agent.
std::string run_cli_tool(const std::vector<std::string> &args);
