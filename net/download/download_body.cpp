#include "net/download/download_body.h"

#include <charconv>

namespace ventorelle {
namespace {

constexpr int kStatusOk = 200;

// Header values are read into room of this many bytes, their end included;
// no Content-Length or coding that the download accepts is longer.
constexpr std::size_t kHeaderRoom = 64;

// The value as a text: the library ends a copied value at a zero byte. None
// when it does not fit the room.
std::optional<std::string_view> readable(std::string_view held) {
    if (held.size() >= kHeaderRoom) {
        return std::nullopt;
    }
    return held.substr(0, held.find('\0'));
}

bool parse_length(std::string_view text, std::uint64_t &value) {
    const char *end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && stop == end && !text.empty();
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The coding as it may go into a log line: a server's bytes, so anything
// but printable ASCII shows as '?'.
std::string loggable(std::string_view text) {
    std::string shown(text);
    for (char &c : shown) {
        if (c < 0x20 || c > 0x7e) {
            c = '?';
        }
    }
    return shown;
}

} // namespace

std::optional<std::string> coding_problem(const ResponseHead &head) {
    if (head.content_encoding.empty()) {
        return std::nullopt;
    }
    // A zero byte would hide the rest of the value from the check.
    const std::string_view held = head.content_encoding;
    if (held.size() >= kHeaderRoom || held.find('\0') != std::string_view::npos) {
        return "an unreadable Content-Encoding";
    }
    // Blanks around the one coding are the header's own, not a coding.
    std::string_view coding = held;
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
    }
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
    }
    if (coding.empty()) {
        return "an empty Content-Encoding";
    }
    if (same_letters(coding, "identity")) {
        return std::nullopt;
    }
    return "Content-Encoding " + loggable(coding);
}

BodyFraming body_framing(const ResponseHead &head) {
    BodyFraming f;
    const bool has_length = !head.content_length.empty();
    const bool has_coding = !head.transfer_encoding.empty();
    if (has_length) {
        f.framing = Framing::length;
        const auto text = readable(head.content_length);
        if (!text || !parse_length(*text, f.content_length)) {
            f.problem = "unreadable Content-Length";
        }
        if (has_coding) {
            f.problem = "both Content-Length and Transfer-Encoding";
        }
    } else if (has_coding) {
        // The library decodes "chunked" alone; any other coding would reach
        // us as bytes that are not the file.
        if (readable(head.transfer_encoding) != "chunked") {
            f.problem = "a transfer coding other than chunked";
        } else {
            f.framing = Framing::chunked;
        }
    }
    return f;
}

std::optional<std::string> body_problem(const BodyObservation &seen) {
    const BodyFraming &f = seen.framing;
    const std::uint64_t count = seen.received;
    if (seen.status != kStatusOk) {
        return "status " + std::to_string(seen.status);
    }
    if (f.problem != nullptr) {
        return std::string("response with ") + f.problem;
    }
    if (!body_ended(f.framing, seen.end)) {
        if (f.framing == Framing::chunked) {
            return "chunked body ended without its last chunk after " + std::to_string(count) +
                   " bytes";
        }
        if (f.framing == Framing::length) {
            return "connection ended after " + std::to_string(count) + " of " +
                   std::to_string(f.content_length) + " bytes";
        }
        return "connection ended after " + std::to_string(count) + " bytes";
    }
    if (f.framing == Framing::length && count != f.content_length) {
        return "received " + std::to_string(count) + " bytes, Content-Length gave " +
               std::to_string(f.content_length);
    }
    if (count == 0) {
        return "empty file";
    }
    if (f.framing == Framing::close && seen.announced == 0) {
        // Only the announced size can tell a whole body from a cut one.
        return "body of " + std::to_string(count) +
               " bytes ended by a close, and no file size was announced";
    }
    if (seen.announced != 0 && count != seen.announced) {
        return "received " + std::to_string(count) + " bytes, the server announced " +
               std::to_string(seen.announced);
    }
    return std::nullopt;
}

} // namespace ventorelle
