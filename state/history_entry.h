// One entry of the firmware history: a download or install outcome as a JSON
// object, and as the single line the history file holds. Key names and their
// order are what operators script against: add keys, never rename them.
#pragma once

#include "state/agent_status.h"
#include "state/json_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ventorelle {

Json outcome_json(const FirmwareOutcome &outcome);
// Nothing unless `value` is a whole entry.
std::optional<FirmwareOutcome> outcome_from_json(const Json &value);

// The entry as one line of JSON, without its newline; and back.
std::string render_outcome(const FirmwareOutcome &outcome);
std::optional<FirmwareOutcome> parse_outcome(std::string_view line);

// The entries as one JSON array, one entry per line (--history --json).
std::string render_history(const std::vector<FirmwareOutcome> &outcomes);

} // namespace ventorelle
