// The status file in the work folder: the operator's record and the process
// it belongs to, one member per line, each nested object on its line. Key
// names and their order are what operators script against: add keys, never
// rename them.
#pragma once

#include "state/agent_status.h"
#include "state/json_text.h"

#include <optional>
#include <string>
#include <string_view>

namespace ventorelle {

// What the status file holds: the record and the process it belongs to.
struct StatusDocument {
    int pid = 0;
    WallTime started_at{};
    AgentStatusSnapshot record{};

    bool operator==(const StatusDocument &) const = default;
};

// The document as an object, its members in the file's order, so that a
// larger answer (--status --json) can put them after its own.
Json status_json(const StatusDocument &doc);

// The status file's text (several lines, ending with a newline); and back,
// nothing unless it is a whole document.
std::string render_status(const StatusDocument &doc);
std::optional<StatusDocument> parse_status(std::string_view text);

} // namespace ventorelle
