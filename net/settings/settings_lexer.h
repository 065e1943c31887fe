// The settings file as lines of "key = value": what makes a line, a comment,
// a key and a value, apart from what each key takes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ventorelle {

// One "key = value" line, the blanks around key and value taken off.
struct SettingsEntry {
    int line = 0;
    std::string key;
    std::string_view value;
};

// Takes one entry: returns the problem with it, or an empty text.
using SettingsEntryTaker = std::function<std::string(const SettingsEntry &)>;

// Hands each entry of the settings text that came from `path` to `take`, in
// the order of the lines. A byte-order mark at the start, CR LF line ends,
// blank lines and lines that start with # are accepted. Stops at the first
// problem, its own (a line without "=", a key given a second time, a value
// holding a control character) or one that `take` returns, and returns it as
// one line "<file>:<line>: <problem>"; returns an empty text when every line
// was taken.
std::string lex_settings(std::string_view text, const std::string &path,
                         const SettingsEntryTaker &take);

} // namespace ventorelle
