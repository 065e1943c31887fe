/*
 * Turns the status record and firmware outcomes into JSON text and reads them back. Text to be
 * read goes through Reader into a tree of JsonValue, from which small typed helpers pick members;
 * a missing or mistyped member makes the whole record come back empty instead of half filled.
 * Writing is plain string building in a fixed member order. Both directions share the member names
 * and the spelling of times, versions and processors, so a change to one side needs the same
 * change on the other.
 */
#include "state/status_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ventorelle {
namespace {

// The records are two levels deep; anything far deeper is not ours.
constexpr int kMaxDepth = 16;

// Recursive-descent parser over one cursor. A parsing method that succeeds leaves pos_ just past
// what it consumed; one that fails leaves it wherever it stopped, so parsing cannot go on after a
// failure. Only a view is kept, so the text must outlive the Reader.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<JsonValue> document() {
        auto v = value(0);
        // Only blanks may follow the value: "{} x" is refused, not read as an empty object.
        blanks();
        if (!v || pos_ != text_.size()) {
            return std::nullopt;
        }
        return v;
    }

  private:
    void blanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }

    // Moves the cursor only on a full match. Near the end of the text substr yields a shorter
    // piece, which then compares unequal.
    bool take(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) {
            return false;
        }
        pos_ += word.size();
        return true;
    }

    std::optional<JsonValue> value(int depth) {
        blanks();
        // The outermost value has depth 0, so depth 16 still parses and depth 17 fails. This
        // bounds the recursion through array() and object().
        if (depth > kMaxDepth || pos_ >= text_.size()) {
            return std::nullopt;
        }
        const char c = text_[pos_];
        if (c == '{') {
            return object(depth);
        }
        if (c == '[') {
            return array(depth);
        }
        if (c == '"') {
            auto s = string();
            return s ? std::optional<JsonValue>(JsonValue{*s}) : std::nullopt;
        }
        if (take("true")) {
            return JsonValue{true};
        }
        if (take("false")) {
            return JsonValue{false};
        }
        if (take("null")) {
            return JsonValue{};
        }
        // Whatever is left must be a number; a cut-off word such as "nul" collects no digits there
        // and fails.
        return number();
    }

    // Collects the run of characters that a number may contain and lets strtod judge it. "1-2" is
    // collected whole, strtod stops after the 1, and the end check refuses it.
    std::optional<JsonValue> number() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
        }
        // strtod needs a terminated string, which a view into the text does not provide.
        const std::string digits(text_.substr(start, pos_ - start));
        if (digits.empty()) {
            return std::nullopt;
        }
        char *end = nullptr;
        const double d = std::strtod(digits.c_str(), &end);
        // The finite check refuses a number too large for a double, such as 1e999, which strtod
        // turns into infinity.
        if (end != digits.c_str() + digits.size() || !std::isfinite(d)) {
            return std::nullopt;
        }
        return JsonValue{d};
    }

    std::optional<unsigned> hex4() {
        // Checked once for the four digits together, because the loop below indexes the text
        // without looking at its end.
        if (pos_ + 4 > text_.size()) {
            return std::nullopt;
        }
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            // Makes room for the next digit: "00e9" goes through 0, 0 and 0xE to 0xE9.
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return v;
    }

    // Appends cp as one, two or three bytes; three are enough because four hex digits reach 0xFFFF
    // at most. 0xE9 takes the middle branch: 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9.
    static void utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Must be called with the cursor on the opening quote, which it skips unseen; value() and
    // object() check for it first. Returns the decoded text.
    std::optional<std::string> string() {
        ++pos_; // the opening quote
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                return out;
            }
            // JSON wants control characters escaped. The cast matters where char is signed:
            // without it bytes from 0x80 up would be negative and UTF-8 text would be refused.
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) {
                return std::nullopt;
            }
            const char e = text_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                // Our writer escapes control characters only; other code
                // points (surrogates included) are taken one by one.
                const auto cp = hex4();
                if (!cp) {
                    return std::nullopt;
                }
                utf8(out, *cp);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    std::optional<JsonValue> array(int depth) {
        ++pos_;
        auto items = std::make_shared<JsonValue::Array>();
        blanks();
        // The empty array is settled before the loop, which demands a value on each round. That
        // also makes a trailing comma, as in "[1,]", an error.
        if (take("]")) {
            return JsonValue{items};
        }
        for (;;) {
            auto v = value(depth + 1);
            if (!v) {
                return std::nullopt;
            }
            items->push_back(std::move(*v));
            blanks();
            if (take("]")) {
                return JsonValue{items};
            }
            if (!take(",")) {
                return std::nullopt;
            }
        }
    }

    std::optional<JsonValue> object(int depth) {
        ++pos_;
        auto members = std::make_shared<JsonValue::Object>();
        blanks();
        if (take("}")) {
            return JsonValue{members};
        }
        for (;;) {
            blanks();
            // A member name must be a quoted string. This test also refuses a "}" straight after a
            // comma.
            if (pos_ >= text_.size() || text_[pos_] != '"') {
                return std::nullopt;
            }
            auto key = string();
            blanks();
            if (!key || !take(":")) {
                return std::nullopt;
            }
            // The value sits one level deeper than its object. If a name comes twice, the
            // assignment below lets the later value replace the earlier one.
            auto v = value(depth + 1);
            if (!v) {
                return std::nullopt;
            }
            (*members)[*key] = std::move(*v);
            blanks();
            if (take("}")) {
                return JsonValue{members};
            }
            if (!take(",")) {
                return std::nullopt;
            }
        }
    }

    std::string_view text_;
    // Index of the next unread character; it does not pass text_.size(), which substr relies on.
    std::size_t pos_ = 0;
};

// The lower-case spelling is the one outcome_from_json accepts; describe_outcome uses its own
// upper-case form for people.
std::string processor_text(Processor p) {
    return p == Processor::mcu ? "mcu" : "dsp";
}

// An unset time becomes a bare null, which member_time reads back as present but empty.
std::string optional_time(const std::optional<WallTime> &when) {
    return when ? json_quoted(format_utc(*when)) : "null";
}

std::optional<std::uint32_t> parse_version(std::string_view text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    const std::string s(text);
    if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255) {
        return std::nullopt;
    }
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Integer members: a JSON number that is a whole value within range.
template <typename Int> std::optional<Int> whole(const JsonValue *v) {
    // A null pointer counts as a missing member, so callers can pass the result of find() straight
    // in.
    const auto d = v != nullptr ? v->number() : std::nullopt;
    // The upper limit is 2 to the power 53; up to there a double holds each whole number exactly,
    // beyond it neighbours can merge. A value such as 1.5 differs from its floor and is refused.
    if (!d || *d != std::floor(*d) || *d < 0 || *d > 9007199254740992.0) {
        return std::nullopt;
    }
    return static_cast<Int>(*d);
}

// Gives a copy of the text, or nothing both when the member is missing and when it is not a
// string.
std::optional<std::string> member_text(const JsonValue &v, std::string_view key) {
    const JsonValue *m = v.find(key);
    const std::string *t = m != nullptr ? m->text() : nullptr;
    return t != nullptr ? std::optional<std::string>(*t) : std::nullopt;
}

std::optional<bool> member_bool(const JsonValue &v, std::string_view key) {
    const JsonValue *m = v.find(key);
    return m != nullptr ? m->boolean() : std::nullopt;
}

// A time member that may be null; nothing when it is missing or malformed.
std::optional<std::optional<WallTime>> member_time(const JsonValue &v, std::string_view key) {
    const JsonValue *m = v.find(key);
    if (m == nullptr) {
        return std::nullopt;
    }
    if (m->is_null()) {
        // A filled outer optional around an empty time. Returning std::nullopt here would report a
        // null member as malformed.
        return std::optional<WallTime>{};
    }
    const std::string *t = m->text();
    auto when = t != nullptr ? parse_utc(*t) : std::nullopt;
    // The test comes before the wrapping because wrapping an empty result would give a filled
    // outer optional, and a malformed time would pass for null.
    return when ? std::optional<std::optional<WallTime>>(when) : std::nullopt;
}

// Needs each of the six members in its right type. A "device" that is not an object fails as well,
// because find() then returns null for each name.
std::optional<DeviceStatus> device_from(const JsonValue *v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    const auto attached = member_bool(*v, "attached");
    const auto identified = member_bool(*v, "identified");
    const auto serial = whole<std::uint32_t>(v->find("serial"));
    const auto model = whole<std::int32_t>(v->find("model"));
    const auto mcu = member_text(*v, "mcu_version");
    const auto dsp = member_text(*v, "dsp_version");
    const auto mcu_v = mcu ? parse_version(*mcu) : std::nullopt;
    const auto dsp_v = dsp ? parse_version(*dsp) : std::nullopt;
    if (!attached || !identified || !serial || !model || !mcu_v || !dsp_v) {
        return std::nullopt;
    }
    return DeviceStatus{.attached = *attached,
                        .identified = *identified,
                        .serial = *serial,
                        .model = *model,
                        .mcu_version = *mcu_v,
                        .dsp_version = *dsp_v};
}

std::optional<LinkStatus> link_from(const JsonValue *v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    const auto up = member_bool(*v, "up");
    const auto since = member_time(*v, "since");
    const auto reason = member_text(*v, "reason");
    // For since only the outer optional is tested: the member must be there, but its value may be
    // null.
    if (!up || !since || !reason) {
        return std::nullopt;
    }
    return LinkStatus{.up = *up, .since = *since, .reason = *reason};
}

// A member that is null or an outcome; nothing when it is neither.
std::optional<std::optional<FirmwareOutcome>> last_outcome(const JsonValue &v,
                                                           std::string_view key) {
    const JsonValue *m = v.find(key);
    if (m == nullptr) {
        return std::nullopt;
    }
    if (m->is_null()) {
        return std::optional<FirmwareOutcome>{};
    }
    auto o = outcome_from_json(*m);
    // Tested before wrapping, as in member_time, so that a broken outcome is not mistaken for
    // null.
    return o ? std::optional<std::optional<FirmwareOutcome>>(o) : std::nullopt;
}

} // namespace

// Returns null both when this value is not an object and when it has no such member, so look-ups
// need no separate type check. The pointer leads into the tree and is good only while the tree
// lives unchanged.
const JsonValue *JsonValue::find(std::string_view key) const {
    const auto *object = std::get_if<std::shared_ptr<Object>>(&value);
    if (object == nullptr) {
        return nullptr;
    }
    const auto it = (*object)->find(key);
    return it != (*object)->end() ? &it->second : nullptr;
}

// Null when the value is not a string; otherwise it points into this value, so it must not outlive
// it.
const std::string *JsonValue::text() const {
    return std::get_if<std::string>(&value);
}

std::optional<double> JsonValue::number() const {
    const auto *d = std::get_if<double>(&value);
    return d != nullptr ? std::optional<double>(*d) : std::nullopt;
}

std::optional<bool> JsonValue::boolean() const {
    const auto *b = std::get_if<bool>(&value);
    return b != nullptr ? std::optional<bool>(*b) : std::nullopt;
}

// The tree holds its own copies of names and strings, so the text may go away once this returns.
std::optional<JsonValue> parse_json(std::string_view text) {
    return Reader(text).document();
}

// Quotes and escapes text so that Reader::string() gives the same bytes back.
std::string json_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // The cast keeps UTF-8 bytes, negative where char is signed, out of this branch, so
            // they are copied as they are.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                // The escape takes six characters and a terminator, which fit in eight.
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(c));
                out += esc;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// Writes whole seconds only, so a time read back by parse_utc has lost its fraction. A four-digit
// year gives the 20 characters that parse_utc insists on.
std::string format_utc(WallTime when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<WallTime> parse_utc(std::string_view text) {
    std::tm tm{};
    char z = 0;
    char tail = 0;
    const std::string s(text);
    // Exactly seven conversions are wanted: six numbers and the Z. An eighth would mean text after
    // it. The length test refuses shortened fields, which sscanf alone would take, since its
    // widths are upper limits.
    if (s.size() != 20 ||
        std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &z, &tail) != 7 ||
        z != 'Z' || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
        tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so December goes from 12 to 11. The range
    // test above works on calendar numbers and has to come before this.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string hex_text(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        // High half first: 0xA5 gives "a5".
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::string version_text(std::uint32_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (v >> 24) & 0xFFu, (v >> 16) & 0xFFu,
                  (v >> 8) & 0xFFu, v & 0xFFu);
    return text;
}

// Builds one line without a line break: json_quoted escapes those inside the texts, so an outcome
// can stand as one record per line. The caller adds the line end if it needs one.
std::string render_outcome(const FirmwareOutcome &o) {
    std::string line = "{\"time\": " + json_quoted(format_utc(o.when));
    line += ", \"kind\": ";
    line += o.kind == FirmwareOutcome::Kind::download ? "\"download\"" : "\"install\"";
    line += ", \"processor\": " + json_quoted(processor_text(o.processor));
    line += ", \"ok\": ";
    line += o.ok ? "true" : "false";
    // null says that no size was announced, which stays distinct from an announced size of 0.
    line += ", \"announced_size\": " +
            (o.announced_size ? std::to_string(*o.announced_size) : std::string("null"));
    line += ", \"size\": " + std::to_string(o.size);
    line += ", \"sha256\": " + json_quoted(o.sha256);
    line += ", \"result\": " + json_quoted(o.result);
    line += ", \"tool_answer\": " + json_quoted(o.tool_answer) + "}";
    return line;
}

// Reverses render_outcome. Members it does not know are ignored; one that is missing or has the
// wrong type refuses the whole outcome.
std::optional<FirmwareOutcome> outcome_from_json(const JsonValue &v) {
    const auto when = member_time(v, "time");
    const auto kind = member_text(v, "kind");
    const auto processor = member_text(v, "processor");
    const auto ok = member_bool(v, "ok");
    // Kept as a raw pointer because null is allowed here but absence is not, and whole() would
    // answer both with nothing.
    const JsonValue *announced = v.find("announced_size");
    const auto size = whole<std::uint64_t>(v.find("size"));
    const auto sha = member_text(v, "sha256");
    const auto result = member_text(v, "result");
    const auto answer = member_text(v, "tool_answer");
    // Both levels of the time are tested, since an outcome with a null time is refused. The two
    // words are checked here because the choices below treat whatever is not "download" or "mcu"
    // as the other case.
    if (!when || !*when || !kind || (*kind != "download" && *kind != "install") || !processor ||
        (*processor != "mcu" && *processor != "dsp") || !ok || announced == nullptr || !size ||
        !sha || !result || !answer) {
        return std::nullopt;
    }
    FirmwareOutcome o{.kind = *kind == "download" ? FirmwareOutcome::Kind::download
                                                  : FirmwareOutcome::Kind::install,
                      .when = **when,
                      .processor = *processor == "mcu" ? Processor::mcu : Processor::dsp,
                      .ok = *ok,
                      .announced_size = std::nullopt,
                      .size = *size,
                      .sha256 = *sha,
                      .result = *result,
                      .tool_answer = *answer};
    if (!announced->is_null()) {
        // A size that is neither null nor a whole number refuses the outcome instead of passing as
        // not announced.
        o.announced_size = whole<std::uint64_t>(announced);
        if (!o.announced_size) {
            return std::nullopt;
        }
    }
    return o;
}

std::optional<FirmwareOutcome> parse_outcome(std::string_view line) {
    const auto v = parse_json(line);
    return v ? outcome_from_json(*v) : std::nullopt;
}

// Gives the members without the enclosing braces, indented, each on its own line, so that a caller
// can set them in an object of its own. The last one has no comma; a member added after it must
// bring one to the line before.
std::string status_members(const StatusDocument &doc) {
    const AgentStatusSnapshot &r = doc.record;
    std::string t;
    t += "    \"pid\": " + std::to_string(doc.pid) + ",\n";
    t += "    \"started_at\": " + json_quoted(format_utc(doc.started_at)) + ",\n";
    t += "    \"device\": {\"attached\": ";
    t += r.device.attached ? "true" : "false";
    t += ", \"identified\": ";
    t += r.device.identified ? "true" : "false";
    t += ", \"serial\": " + std::to_string(r.device.serial);
    t += ", \"model\": " + std::to_string(r.device.model);
    t += ", \"mcu_version\": " + json_quoted(version_text(r.device.mcu_version));
    t += ", \"dsp_version\": " + json_quoted(version_text(r.device.dsp_version)) + "},\n";
    t += "    \"link\": {\"up\": ";
    t += r.link.up ? "true" : "false";
    t += ", \"since\": " + optional_time(r.link.since);
    t += ", \"reason\": " + json_quoted(r.link.reason) + "},\n";
    t += "    \"server\": {\"host\": " + json_quoted(r.server_host) +
         ", \"port\": " + std::to_string(r.server_port) + "},\n";
    t += "    \"last_download\": " +
         (r.last_download ? render_outcome(*r.last_download) : std::string("null")) + ",\n";
    t += "    \"last_install\": " +
         (r.last_install ? render_outcome(*r.last_install) : std::string("null")) + "\n";
    return t;
}

std::string render_status(const StatusDocument &doc) {
    return "{\n" + status_members(doc) + "}\n";
}

// A root that is not an object needs no test of its own: find() returns null for each name, and
// the check at the end refuses it.
std::optional<StatusDocument> parse_status(std::string_view text) {
    const auto v = parse_json(text);
    if (!v) {
        return std::nullopt;
    }
    const auto pid = whole<int>(v->find("pid"));
    const auto started = member_time(*v, "started_at");
    const auto device = device_from(v->find("device"));
    const auto link = link_from(v->find("link"));
    const JsonValue *server = v->find("server");
    // A missing server leaves host and port empty, and the common check below catches that.
    const auto host = server != nullptr ? member_text(*server, "host") : std::nullopt;
    const auto port = server != nullptr ? whole<int>(server->find("port")) : std::nullopt;
    const auto download = last_outcome(*v, "last_download");
    const auto install = last_outcome(*v, "last_install");
    // The start time must be present and not null, hence two tests. The two outcomes are tested at
    // the outer level only, because null there means that none is recorded.
    if (!pid || !started || !*started || !device || !link || !host || !port || !download ||
        !install) {
        return std::nullopt;
    }
    return StatusDocument{.pid = *pid,
                          .started_at = **started,
                          .record = {.device = *device,
                                     .link = *link,
                                     .server_host = *host,
                                     .server_port = *port,
                                     .last_download = *download,
                                     .last_install = *install}};
}

// Makes a sentence for people, not for parsing back.
std::string describe_outcome(const FirmwareOutcome &o) {
    const std::string proc = o.processor == Processor::mcu ? "MCU" : "DSP";
    std::string line;
    if (o.kind == FirmwareOutcome::Kind::download) {
        line = proc + " firmware download ";
        if (o.ok) {
            // The first 16 hex digits, that is 8 bytes, shorten the line; substr simply gives less
            // if the text is shorter.
            line += "completed: " + std::to_string(o.size) + " bytes, SHA-256 " +
                    o.sha256.substr(0, 16);
        } else {
            // With 512 bytes received and 2048 announced, the bracket reads "512 bytes received of
            // 2048 announced"; without an announced size it stops after "received".
            line += "failed: " + o.result + " (" + std::to_string(o.size) + " bytes received";
            if (o.announced_size) {
                line += " of " + std::to_string(*o.announced_size) + " announced";
            }
            line += ")";
        }
    } else {
        // The result says done, failed or refused (with why); the tool's
        // own words follow when it ran.
        line = proc + " firmware install " + o.result;
        if (!o.tool_answer.empty()) {
            // Quoting escapes line breaks in the tool's answer, so they cannot split the
            // description.
            line += ": device tool answered " + json_quoted(o.tool_answer);
        }
    }
    return line;
}

} // namespace ventorelle
