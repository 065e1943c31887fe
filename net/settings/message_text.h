// How text from outside (the settings file, the command line) appears in a
// message of ours: one plain line that never carries a terminal's controls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ventorelle {

// Text from the file that a message quotes is cut to this many characters.
inline constexpr std::size_t kMaxQuotedChars = 64;

// A C0 control character or DEL.
bool is_control_char(char c);

// The text in double quotes, cut to kMaxQuotedChars characters, with control
// characters, quotes, backslashes and non-ASCII bytes escaped.
std::string quoted_text(std::string_view text);

// "<file>:<line>: ", the start of a message about one line of a file.
std::string file_line(const std::string &path, int line);

} // namespace ventorelle
