// Linked in place of device/tool_runner.cpp: the device tool's replies come
// from the fuzz input instead of a child process.
#include "device/tool_runner.h"
#include "stand_ins.h"

namespace fuzz_stand_in {

ToolScript tool;
int identity_pauses = 0;

void reset() {
    tool = ToolScript{};
    identity_pauses = 0;
}

} // namespace fuzz_stand_in

std::string run_cli_tool(const std::vector<std::string> &args) {
    fuzz_stand_in::tool.calls.push_back(args);
    if (fuzz_stand_in::tool.replies.empty()) {
        return std::string(ventorelle::kToolStartFailedReply);
    }
    std::string reply = std::move(fuzz_stand_in::tool.replies.front());
    fuzz_stand_in::tool.replies.pop_front();
    return reply;
}
