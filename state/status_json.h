// The operator's record as JSON: the status file in the work folder, one line
// of the firmware history, and a small reader for both, so that the question
// commands read back exactly what the agent wrote. Key names are part of the
// interface that operators script against: add keys, never rename them.
#pragma once

#include "state/agent_status.h"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ventorelle {

// A parsed JSON value; numbers are kept as their text's double.
struct JsonValue {
    using Object = std::map<std::string, JsonValue, std::less<>>;
    using Array = std::vector<JsonValue>;
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        value = nullptr;

    const JsonValue *find(std::string_view key) const;
    const std::string *text() const;
    std::optional<double> number() const;
    std::optional<bool> boolean() const;
    bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
};

// One JSON text with nothing but blanks around it, or nothing when it is
// malformed or nested deeper than a record ever is.
std::optional<JsonValue> parse_json(std::string_view text);

// `text` as a JSON string literal, quotes included.
std::string json_quoted(std::string_view text);

// UTC, to the second: 2026-12-17T06:00:00Z. Parsing takes only that form.
std::string format_utc(WallTime when);
std::optional<WallTime> parse_utc(std::string_view text);

// What the status file holds: the record and the process it belongs to.
struct StatusDocument {
    int pid = 0;
    WallTime started_at{};
    AgentStatusSnapshot record{};

    bool operator==(const StatusDocument &) const = default;
};

// The status file's text (several lines, ending with a newline).
std::string render_status(const StatusDocument &doc);
std::optional<StatusDocument> parse_status(std::string_view text);
// The same record as the members of an object, for a larger object.
std::string status_members(const StatusDocument &doc);

// One history entry: a single line of JSON without its newline.
std::string render_outcome(const FirmwareOutcome &outcome);
std::optional<FirmwareOutcome> outcome_from_json(const JsonValue &value);
std::optional<FirmwareOutcome> parse_outcome(std::string_view line);

// The outcome in words, as the log and --status show it.
std::string describe_outcome(const FirmwareOutcome &outcome);

// Lower-case hex of the bytes, as the history shows a digest.
std::string hex_text(std::span<const unsigned char> bytes);

// a.b.c.d, as the version file writes a version.
std::string version_text(std::uint32_t version);

} // namespace ventorelle
