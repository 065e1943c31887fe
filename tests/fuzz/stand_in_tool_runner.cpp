// The device tool's stand-in, installed through the runner's seam: its
// replies come from the fuzz input instead of a child process.
#include "device/tool_runner.h"
#include "stand_ins.h"

#include <fstream>
#include <iterator>

namespace fuzz_stand_in {

ToolScript tool;
int identity_pauses = 0;

void reset() {
    tool = ToolScript{};
    identity_pauses = 0;
}

} // namespace fuzz_stand_in

namespace {

std::string scripted_tool(const std::vector<std::string> &args, ventorelle::ToolRun run) {
    fuzz_stand_in::tool.calls.push_back(args);
    if (run == ventorelle::ToolRun::install && args.size() == 3) {
        std::ifstream file(args[2], std::ios::binary);
        fuzz_stand_in::tool.installed.push_back(
            file ? std::optional<std::string>(std::string(std::istreambuf_iterator<char>(file),
                                                          std::istreambuf_iterator<char>()))
                 : std::nullopt);
    }
    if (fuzz_stand_in::tool.replies.empty()) {
        return std::string(ventorelle::kToolStartFailedReply);
    }
    std::string reply = std::move(fuzz_stand_in::tool.replies.front());
    fuzz_stand_in::tool.replies.pop_front();
    return reply;
}

} // namespace

namespace fuzz_stand_in {

void install_tool() {
    ventorelle::set_tool_runner_seam(scripted_tool);
}

} // namespace fuzz_stand_in
