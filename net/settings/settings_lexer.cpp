#include "net/settings/settings_lexer.h"

#include "net/settings/message_text.h"

#include <map>

namespace ventorelle {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) {
    const char *blanks = " \t";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

} // namespace

std::string lex_settings(std::string_view text, const std::string &path,
                         const SettingsEntryTaker &take) {
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        text.remove_prefix(kUtf8Bom.size());
    }
    std::map<std::string, int, std::less<>> seen;

    int line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A file edited elsewhere may end its lines with CR LF.
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            return file_line(path, line_no) + "expected \"key = value\"";
        }
        const SettingsEntry entry{line_no, std::string(trim(line.substr(0, eq))),
                                  trim(line.substr(eq + 1))};
        if (const auto [first, fresh] = seen.try_emplace(entry.key, line_no); !fresh) {
            return file_line(path, line_no) + quoted_text(entry.key) +
                   " is given a second time (first on line " + std::to_string(first->second) + ")";
        }
        for (char c : entry.value) {
            if (is_control_char(c)) {
                return file_line(path, line_no) + "the value of " + quoted_text(entry.key) +
                       " holds a control character";
            }
        }
        if (const std::string problem = take(entry); !problem.empty()) {
            return file_line(path, line_no) + problem;
        }
    }
    return {};
}

} // namespace ventorelle
