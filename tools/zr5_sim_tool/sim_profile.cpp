/*
 * Turns the "key = value" lines of the profile file into a Profile and answers questions about it
 * for a given kind. load passes each pair except model to set, which stores a converted value in a
 * member or, for keys that may carry a kind suffix, checks the text and keeps it as a string in
 * per_kind_. The getters for those keys look the string up through per_kind, where an entry for
 * the kind wins over the general one, and convert it on each call. They rely on set having checked
 * it. The first bad line ends load with a message and no profile.
 */
#include "tools/zr5_sim_tool/sim_profile.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <set>

namespace zr5sim {
namespace {

// The order must match the enumerators of Failure, because failure() casts the index of the
// matching name to the enum: "long" at index 3 becomes Failure::long_reply.
constexpr std::array<const char *, 8> kFailureNames{"none",  "timeout", "io",     "long",
                                                    "lower", "echo",    "silent", "crash"};

// Keys that may be written with a ".kind" suffix. set sends them to per_kind_; a suffix on any
// other key makes it an unknown key.
const std::set<std::string> kPerKindKeys{"fail", "reply", "delay_ms", "linger_ms", "exit_status"};

// Strips blanks at both ends but keeps those inside. The carriage return is included so that files
// with CRLF line ends read the same, since getline removes only the newline.
std::string trim(const std::string &s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Decimal, or hexadecimal after "0x".
std::optional<std::uint64_t> parse_number(const std::string &text, std::uint64_t max) {
    // strtoull would turn an empty text into 0 and report it as fully read, so it is refused here.
    if (text.empty()) {
        return std::nullopt;
    }
    int base = 10;
    std::string digits = text;
    // The prefix counts only when something follows it; a bare "0x" stays decimal and fails at the
    // x. Leading zeros do not mean octal: "010" is 10.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    char *end = nullptr;
    const unsigned long long v = std::strtoull(digits.c_str(), &end, base);
    // The whole text has to be used up, so "12ms" is refused. The minus sign needs its own test
    // because strtoull accepts it and wraps the value around. A number too large for the type
    // comes back as the largest value and fails the comparison with max.
    if (end == nullptr || *end != '\0' || digits[0] == '-' || v > max) {
        return std::nullopt;
    }
    return v;
}

// "a.b.c.d" with each part 0-255; a is the most significant byte.
std::optional<std::uint32_t> parse_version(const std::string &text) {
    std::uint32_t v = 0;
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.', start);
        const bool last = part == 3;
        // The first three parts must be followed by a dot and the fourth must not, so both "2.1.0"
        // and "2.1.0.7.5" are refused. An empty part, as in "2..0.7", fails in parse_number.
        if (last != (dot == std::string::npos)) {
            return std::nullopt;
        }
        const auto n =
            parse_number(text.substr(start, last ? std::string::npos : dot - start), 255);
        if (!n) {
            return std::nullopt;
        }
        v = (v << 8) | static_cast<std::uint32_t>(*n);
        start = dot + 1;
    }
    return v;
}

std::optional<bool> parse_bool(const std::string &text) {
    if (text == "1" || text == "yes" || text == "true") {
        return true;
    }
    if (text == "0" || text == "no" || text == "false") {
        return false;
    }
    return std::nullopt;
}

// Returns -1 for a character that is no hex digit, which unescape uses to tell a complete \xHH
// from other text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// \n \r \t \0 \\ and \xHH; anything else after a backslash is kept as it is.
std::string unescape(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'x':
            // i stands on the x here, so both digits must lie within the text. Without two hex
            // digits the backslash and x are kept, and the characters after them are handled as
            // ordinary text.
            if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
                out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
                i += 2;
            } else {
                out += "\\x";
            }
            break;
        default:
            // Also handles the doubled backslash: the first is dropped and the second is added.
            out += c;
        }
    }
    return out;
}

} // namespace

// The names double as the key suffixes that per_kind looks up and as the kind in trace lines, so
// they must agree with the list of kinds in set.
const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::serial:
        return "serial";
    case Kind::mcu:
        return "mcu";
    case Kind::dsp:
        return "dsp";
    case Kind::raw:
        return "raw";
    case Kind::update:
        return "update";
    }
    return "raw";
}

std::optional<Profile> Profile::load(std::string &error) {
    Profile p;
    const char *path = std::getenv("ZR5_SIM_PROFILE");
    if (path == nullptr || *path == '\0') {
        return p;
    }
    std::ifstream in(path);
    if (!in) {
        error = std::string("cannot read profile ") + path;
        return std::nullopt;
    }
    // Held back until the whole file is read, so that model works on the final serial number
    // whether its line stands before or after the serial line.
    std::optional<std::uint64_t> model;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string content = trim(line);
        if (content.empty() || content[0] == '#') {
            continue;
        }
        // Splits at the first equals sign, so a value may contain more of them.
        const auto eq = content.find('=');
        if (eq == std::string::npos) {
            error = "line " + std::to_string(number) + ": expected key = value";
            return std::nullopt;
        }
        const std::string key = trim(content.substr(0, eq));
        const std::string value = trim(content.substr(eq + 1));
        if (key == "model") {
            model = parse_number(value, 99);
            if (!model) {
                error = "line " + std::to_string(number) + ": model must be 0-99";
                return std::nullopt;
            }
        } else if (!p.set(key, value, error)) {
            error = "line " + std::to_string(number) + ": " + error;
            return std::nullopt;
        }
    }
    if (model) {
        // Replaces the two digits in place: for serial 12345678 the old digits are 34, and model 7
        // gives 12345678 - 340000 + 70000 = 12075678.
        const std::uint32_t old_digits = p.serial_ / 10000U % 100U;
        p.serial_ = p.serial_ - old_digits * 10000U + static_cast<std::uint32_t>(*model) * 10000U;
    }
    return p;
}

// Checks and stores one pair. When a key is repeated, the later line replaces the earlier one. On
// failure error is set without the line number, which load puts in front.
bool Profile::set(const std::string &key, const std::string &value, std::string &error) {
    const auto dot = key.find('.');
    const std::string base = key.substr(0, dot);
    if (kPerKindKeys.count(base) != 0) {
        if (dot != std::string::npos) {
            const std::string kind = key.substr(dot + 1);
            if (kind != "serial" && kind != "mcu" && kind != "dsp" && kind != "raw" &&
                kind != "update") {
                error = "unknown kind in " + key;
                return false;
            }
        }
        // Stays true for reply, where any text is accepted, even an empty one; the tool then
        // prints nothing.
        bool ok = true;
        if (base == "fail") {
            ok = false;
            for (const char *name : kFailureNames) {
                ok = ok || value == name;
            }
        } else if (base == "delay_ms" || base == "linger_ms") {
            ok = parse_number(value, 3600000).has_value();
        } else if (base == "exit_status") {
            ok = parse_number(value, 255).has_value();
        }
        if (!ok) {
            error = "bad value for " + key;
            return false;
        }
        per_kind_[key] = value;
        return true;
    }

    // Each condition below assigns and tests an optional, which asks whether the value parsed and
    // not what it is: "noise = 0" takes its branch and stores false. A known key with a bad value
    // matches no branch and ends in the shared error at the bottom.
    std::optional<std::uint64_t> n;
    std::optional<std::uint32_t> version;
    std::optional<bool> flag;
    if (key == "serial" && (n = parse_number(value, 0xFFFFFFFFU))) {
        serial_ = static_cast<std::uint32_t>(*n);
    } else if (key == "raw_value" && (n = parse_number(value, 0xFFFFFFFFU))) {
        raw_value_ = static_cast<std::uint32_t>(*n);
    } else if (key == "mcu_version" && (version = parse_version(value))) {
        mcu_version_ = *version;
    } else if (key == "dsp_version" && (version = parse_version(value))) {
        dsp_version_ = *version;
    } else if (key == "alt_pair" && (flag = parse_bool(value))) {
        alt_pair_ = *flag;
    } else if (key == "noise" && (flag = parse_bool(value))) {
        noise_ = *flag;
    } else if (key == "pieces" && (n = parse_number(value, 1000)) && *n > 0) {
        pieces_ = static_cast<unsigned>(*n);
    } else if (key == "piece_gap_ms" && (n = parse_number(value, 60000))) {
        piece_gap_ms_ = static_cast<unsigned>(*n);
    } else if (key == "flood" && (n = parse_number(value, std::uint64_t{1} << 40))) {
        flood_ = *n;
    } else if (key == "log" && !value.empty()) {
        log_ = value;
    } else if (key == "capture" && !value.empty()) {
        capture_ = value;
    } else if (key == "fd_report" && !value.empty()) {
        fd_report_ = value;
    } else if (key == "done_log" && !value.empty()) {
        done_log_ = value;
    } else if (key == "trace" && !value.empty()) {
        trace_ = value;
    } else {
        error = "unknown key or bad value: " + key + " = " + value;
        return false;
    }
    return true;
}

// Returns nullptr when neither form of the key was given. As the entry with the kind is tried
// first, "fail = timeout" with "fail.mcu = none" makes every kind but mcu time out. The pointer
// refers into per_kind_ and is valid as long as that entry exists.
const std::string *Profile::per_kind(const std::string &key, Kind kind) const {
    auto it = per_kind_.find(key + "." + kind_name(kind));
    if (it == per_kind_.end()) {
        it = per_kind_.find(key);
    }
    return it == per_kind_.end() ? nullptr : &it->second;
}

Failure Profile::failure(Kind kind) const {
    const std::string *v = per_kind("fail", kind);
    if (v == nullptr) {
        return Failure::none;
    }
    for (std::size_t i = 0; i < kFailureNames.size(); ++i) {
        if (*v == kFailureNames[i]) {
            return static_cast<Failure>(i);
        }
    }
    return Failure::none;
}

// nullopt means that no reply was set, so the tool works out its answer; an empty string is a
// reply in its own right.
std::optional<std::string> Profile::reply(Kind kind) const {
    const std::string *v = per_kind("reply", kind);
    if (v == nullptr) {
        return std::nullopt;
    }
    return unescape(*v);
}

// 0, meaning no delay, when the key is absent. The limit is the one that set checked, so the two
// have to be changed together; otherwise an accepted value could turn into 0 here.
unsigned Profile::delay_ms(Kind kind) const {
    const std::string *v = per_kind("delay_ms", kind);
    return v == nullptr ? 0 : static_cast<unsigned>(parse_number(*v, 3600000).value_or(0));
}

unsigned Profile::linger_ms(Kind kind) const {
    const std::string *v = per_kind("linger_ms", kind);
    return v == nullptr ? 0 : static_cast<unsigned>(parse_number(*v, 3600000).value_or(0));
}

int Profile::exit_status(Kind kind) const {
    const std::string *v = per_kind("exit_status", kind);
    return v == nullptr ? 0 : static_cast<int>(parse_number(*v, 255).value_or(0));
}

} // namespace zr5sim
