// The record's values as text, the way its files and the question commands
// show them: UTC times, digests and versions.
#pragma once

#include "state/agent_status.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ventorelle {

// UTC, to the second: 2026-12-17T06:00:00Z. Parsing takes only that form.
std::string format_utc(WallTime when);
std::optional<WallTime> parse_utc(std::string_view text);

// Lower-case hex of the bytes, as the history shows a digest.
std::string hex_text(std::span<const unsigned char> bytes);

// a.b.c.d, as the version file writes a version; parsing takes only that
// form, each part at most 255.
std::string version_text(std::uint32_t version);
std::optional<std::uint32_t> parse_version(std::string_view text);

// A cause or result as the record keeps it: without the line end (and any
// trailing white space) the libraries' texts often carry, which would split
// a log or history line.
std::string without_line_end(std::string_view text);

} // namespace ventorelle
