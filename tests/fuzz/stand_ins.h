// What the fuzz targets' link-time stand-ins share with the targets: the
// stand-ins replace parts of the agent that reach outside the process (the
// device tool, the pause after a failed identity read), and a target scripts
// their answers and reads back what they were asked.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace fuzz_stand_in {

// run_cli_tool() answers with these replies in order and records every
// argument list; with no reply left it answers "ERR", as when the tool
// cannot be started.
struct ToolScript {
    std::deque<std::string> replies;
    std::vector<std::vector<std::string>> calls;
};
extern ToolScript tool;

// Number of identity_retry_pause() calls; the stand-in does not sleep.
extern int identity_pauses;

// Empties the script and the records before the next input.
void reset();

} // namespace fuzz_stand_in
