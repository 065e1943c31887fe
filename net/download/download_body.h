// Whether a download's body is the whole firmware file: how the response
// marks the body's end, what fits the firmware buffer, and the verdict once
// the connection has closed. No network here: the download callback observes
// and carries out, these rules decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ventorelle {

// The response as the library shows it when it begins.
struct ResponseHead {
    int status = 0;
    // Header values as the library holds them; empty: no such header.
    std::string content_length;
    std::string transfer_encoding;
    std::string content_encoding;
};

// Why the response's content coding makes its body something other than the
// file, or nothing for none or "identity". The request asks for identity
// only: a compressed body must never be stored and installed as firmware.
std::optional<std::string> coding_problem(const ResponseHead &head);

// How the response marks the end of its body.
enum class Framing {
    length,  // Content-Length
    chunked, // Transfer-Encoding: chunked, ended by its last chunk
    close,   // neither: the body ends when the server closes
};

struct BodyFraming {
    Framing framing = Framing::close;
    std::uint64_t content_length = 0;
    // Headers that leave the body's end unclear; the download fails at the
    // close, after the body has been read.
    const char *problem = nullptr;
};

BodyFraming body_framing(const ResponseHead &head);

// Whether a piece of `piece` bytes still fits a buffer of `capacity` bytes
// that holds `received`: nothing may be copied past the firmware buffer.
constexpr bool piece_fits(std::size_t received, std::size_t piece, std::size_t capacity) {
    return received <= capacity && piece <= capacity - received;
}

// The library reports the end of a chunked transfer both after its last
// chunk and when the connection ends in mid-chunk; only the read during
// which it reports tells which. Other framings end with the report.
constexpr bool end_awaits_read(Framing framing) {
    return framing == Framing::chunked;
}

// How the body's connection ended.
enum class BodyEnd {
    cut,                     // closed before the library reported the transfer's end
    reported,                // the library reported the transfer's end
    reported_in_failed_read, // it did so during a read that failed
};

// Whether the body's end, as its framing marks it, was seen.
constexpr bool body_ended(Framing framing, BodyEnd end) {
    return end == BodyEnd::reported ||
           (end == BodyEnd::reported_in_failed_read && !end_awaits_read(framing));
}

// What the download observed of one response, up to the close.
struct BodyObservation {
    int status = 0;
    BodyFraming framing;
    std::uint64_t received = 0;
    BodyEnd end = BodyEnd::cut;
    // The file size the server announced with its request; 0: none.
    std::uint64_t announced = 0;
};

// Why the body that arrived is not the whole firmware file, or nothing when
// it is.
std::optional<std::string> body_problem(const BodyObservation &seen);

} // namespace ventorelle
