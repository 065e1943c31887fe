#include "state/outcome_words.h"

#include "state/json_text.h"

namespace ventorelle {

std::string describe_outcome(const FirmwareOutcome &o) {
    const std::string proc = o.processor == Processor::mcu ? "MCU" : "DSP";
    std::string line;
    if (o.kind == FirmwareOutcome::Kind::download) {
        line = proc + " firmware download ";
        if (o.ok) {
            line += "completed: " + std::to_string(o.size) + " bytes, SHA-256 " +
                    o.sha256.substr(0, 16);
        } else {
            line += "failed: " + o.result + " (" + std::to_string(o.size) + " bytes received";
            if (o.announced_size) {
                line += " of " + std::to_string(*o.announced_size) + " announced";
            }
            line += ")";
        }
    } else {
        // The result says done, failed or refused (with why); the tool's
        // own words follow when it ran, quoted so that its control bytes
        // cannot break the line.
        line = proc + " firmware install " + o.result;
        if (!o.tool_answer.empty()) {
            line += ": device tool answered " + json_quoted(o.tool_answer);
        }
    }
    return line;
}

} // namespace ventorelle
