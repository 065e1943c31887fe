// JSON as the agent's own files hold it, written and read through the JSON
// library. A history line is one value on one line with ", " and ": " between
// its parts; the status file and the question commands' answers put an
// object's members (or an array's items) one per line, each of them written
// as a line. Text that is not UTF-8 (a device tool's bytes) becomes U+FFFD
// on the way out and on the way in, so no file of ours holds invalid JSON
// and no reader stops at one.
#pragma once

#include "state/agent_status.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ventorelle {

// Members keep the order they were put in: the files' key order is fixed.
using Json = nlohmann::ordered_json;

// {"a": 1, "b": [true, null]}, on one line.
std::string json_line(const Json &value);

// An object's members or an array's items one per line, indented by four
// spaces, each as json_line, and a newline at the end:
//   {
//       "a": 1,
//       "b": {"c": 2}
//   }
std::string json_block(const Json &value);

// `text` as a JSON string literal, quotes included.
std::string json_quoted(std::string_view text);

// One JSON text with nothing but blanks around it; nothing when it is not.
std::optional<Json> read_json(std::string_view text);

// Members of an object as the record's kinds of value; nothing when the
// member is missing or of another kind (or `object` is no object).
std::optional<std::string> member_text(const Json &object, std::string_view key);
std::optional<bool> member_bool(const Json &object, std::string_view key);
// A whole number from 0 to `max`.
std::optional<std::uint64_t> member_count(const Json &object, std::string_view key,
                                          std::uint64_t max);
// A UTC time as format_utc writes it, or null (an empty optional inside).
std::optional<std::optional<WallTime>> member_time(const Json &object, std::string_view key);

} // namespace ventorelle
