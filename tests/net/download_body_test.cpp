// The rules that tell a whole firmware file from anything else, without a
// network: what the response headers say of the body's end, what fits the
// buffer, and the verdict at the close with the reason it logs.
#include "net/download/download_body.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace ventorelle::test {
namespace {

using namespace std::string_literals;

// Names each case of a table in test listings.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &p) {
    // GoogleTest takes only ASCII letters, digits and underscores in a case name, and no name
    // twice in one suite, so the name fields of the tables must keep to that.
    return p.param.name;
}

// One response as far as its framing goes: the two header values go in, and the fields after them
// are what body_framing must make of them.
struct FramingCase {
    const char *name;
    // Empty stands for a header the response lacks; with both empty the body runs to the close.
    // The type is std::string, not a char pointer, so that a row can hold a zero byte in
    // mid-value.
    std::string content_length;
    std::string transfer_encoding;
    Framing framing;
    // Not compared when problem is set, so the 10 in the both_headers row has no effect on the
    // outcome.
    std::uint64_t length; // when the headers are clear
    const char *problem;  // nullptr: the headers are clear
    // GoogleTest finds this by argument-dependent lookup and prints the name where it would
    // otherwise dump the bytes of the struct.
    friend void PrintTo(const FramingCase &c, std::ostream *os) { *os << c.name; }
};

class DownloadBodyFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(DownloadBodyFraming, HeadersTellHowTheBodyEnds) {
    const FramingCase &c = GetParam();
    // Status 200 and an empty Content-Encoding in each row, so that only the two framing headers
    // can change the result.
    const BodyFraming f = body_framing({200, c.content_length, c.transfer_encoding, ""});
    EXPECT_EQ(f.framing, c.framing);
    // Both sides become strings, because EXPECT_EQ on two char pointers would compare addresses.
    // The null checks come first, as a std::string must not be built from a null pointer.
    EXPECT_EQ(f.problem == nullptr ? "" : std::string(f.problem),
              c.problem == nullptr ? "" : std::string(c.problem));
    // The framing above is compared for refused headers too; the length counts only for clear
    // ones.
    if (c.problem == nullptr) {
        EXPECT_EQ(f.content_length, c.length);
    }
}

// These texts are matched word for word, and the verdict table expects the same words after
// "response with ", so a new wording has to go into both places.
constexpr const char *kUnreadable = "unreadable Content-Length";
constexpr const char *kOtherCoding = "a transfer coding other than chunked";
constexpr const char *kBoth = "both Content-Length and Transfer-Encoding";
// 2^64 - 1, or 18446744073709551615. The next number up must be refused as unreadable, not wrap
// round to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The room for a value is 63 characters: 62 zeros and a 7 read as 7, while 63 zeros and a 7 make
// 64 and are refused. The whole value counts, even past a zero byte: "chunked", the zero byte and
// 56 more characters also make 64 and are refused, though "chunked" with a zero byte and "gzip"
// passes. The literal "12\0" is kept apart from "34" because \034 would be read as one octal
// escape.
INSTANTIATE_TEST_SUITE_P(
    Headers, DownloadBodyFraming,
    testing::Values(
        FramingCase{"neither_ends_at_the_close", "", "", Framing::close, 0, nullptr},
        FramingCase{"content_length", "4096", "", Framing::length, 4096, nullptr},
        FramingCase{"content_length_zero", "0", "", Framing::length, 0, nullptr},
        FramingCase{"content_length_largest", "18446744073709551615", "", Framing::length, kMax,
                    nullptr},
        FramingCase{"content_length_overflowing", "18446744073709551616", "", Framing::length, 0,
                    kUnreadable},
        FramingCase{"content_length_with_letters", "12a", "", Framing::length, 0, kUnreadable},
        FramingCase{"content_length_negative", "-1", "", Framing::length, 0, kUnreadable},
        FramingCase{"content_length_with_sign", "+12", "", Framing::length, 0, kUnreadable},
        FramingCase{"content_length_with_blank", " 12", "", Framing::length, 0, kUnreadable},
        FramingCase{"content_length_filling_its_room", std::string(62, '0') + "7", "",
                    Framing::length, 7, nullptr},
        FramingCase{"content_length_beyond_its_room", std::string(63, '0') + "7", "",
                    Framing::length, 0, kUnreadable},
        // The library's copy of a value ends at a zero byte.
        FramingCase{"content_length_ended_by_zero_byte",
                    "12\0"s
                    "34",
                    "", Framing::length, 12, nullptr},
        FramingCase{"chunked", "", "chunked", Framing::chunked, 0, nullptr},
        FramingCase{"chunked_other_case", "", "Chunked", Framing::close, 0, kOtherCoding},
        FramingCase{"gzip", "", "gzip", Framing::close, 0, kOtherCoding},
        FramingCase{"gzip_then_chunked", "", "gzip, chunked", Framing::close, 0, kOtherCoding},
        FramingCase{"chunked_ended_by_zero_byte", "",
                    "chunked\0"s
                    "gzip",
                    Framing::chunked, 0, nullptr},
        FramingCase{"chunked_ended_by_zero_byte_beyond_its_room", "",
                    "chunked\0"s + std::string(56, 'x'), Framing::close, 0, kOtherCoding},
        FramingCase{"both_headers", "10", "chunked", Framing::length, 10, kBoth},
        FramingCase{"both_headers_length_unreadable", "x", "chunked", Framing::length, 0, kBoth}),
    case_name<FramingCase>);

struct FitCase {
    const char *name;
    std::size_t received;
    std::size_t piece;
    bool fits;
    friend void PrintTo(const FitCase &c, std::ostream *os) { *os << c.name; }
};

// Handed to piece_fits as an argument. The rows are written relative to it, so they stay at the
// edge of the buffer if it changes.
constexpr std::size_t kCapacity = 1'000'001;

class DownloadBodyFit : public testing::TestWithParam<FitCase> {};

TEST_P(DownloadBodyFit, NothingIsCopiedPastTheBuffer) {
    const FitCase &c = GetParam();
    // All three arguments are sizes of one type, so the compiler would not notice two of them
    // swapped.
    EXPECT_EQ(piece_fits(c.received, c.piece, kCapacity), c.fits);
}

// A piece may fill the buffer exactly: with 1,000,000 bytes held, 1 more fits and 2 do not. In the
// last row 10 + (max - 5) wraps to 4, far below the capacity, so the piece has to be weighed
// against the room left instead.
INSTANTIATE_TEST_SUITE_P(
    Pieces, DownloadBodyFit,
    testing::Values(FitCase{"whole_buffer_at_once", 0, kCapacity, true},
                    FitCase{"one_byte_more_than_the_buffer", 0, kCapacity + 1, false},
                    FitCase{"last_byte", kCapacity - 1, 1, true},
                    FitCase{"one_past_the_last_byte", kCapacity - 1, 2, false},
                    FitCase{"empty_piece_into_a_full_buffer", kCapacity, 0, true},
                    FitCase{"byte_into_a_full_buffer", kCapacity, 1, false},
                    // A sum of the two would wrap and pass.
                    FitCase{"piece_that_wraps_the_sum", 10,
                            std::numeric_limits<std::size_t>::max() - 5, false}),
    case_name<FitCase>);

// The request asks for the file as it is; any coding but identity means the
// body is not the file, and the log line names the coding.
struct CodingCase {
    const char *name;
    // Keeps its own length, so the row with "identity", a zero byte and "gzip" hands over all 13
    // bytes instead of ending after 8.
    std::string content_encoding;
    const char *problem; // nullptr: the body is the file
    friend void PrintTo(const CodingCase &c, std::ostream *os) { *os << c.name; }
};

class DownloadBodyCoding : public testing::TestWithParam<CodingCase> {};

TEST_P(DownloadBodyCoding, OnlyIdentityIsTheFile) {
    const CodingCase &c = GetParam();
    // Status and length are in order in each row, so a problem can come only from the coding.
    ResponseHead head{200, "4096", "", c.content_encoding};
    const std::optional<std::string> problem = coding_problem(head);
    if (c.problem == nullptr) {
        // value_or puts the unexpected reason into the failure message and, unlike value(), does
        // not throw on an empty optional.
        EXPECT_FALSE(problem) << problem.value_or("");
    } else {
        // Comparing two optionals lets an empty result fail the check without being dereferenced.
        EXPECT_EQ(problem, std::optional<std::string>(c.problem));
    }
}

// Letter case and blanks around the word do not matter for identity, but the whole value must
// match, so "identityx" and "identity, gzip" are refused. An empty value means no coding, while a
// value of two blanks is a problem of its own. In the last row the bytes 0x1b and 0x80 each become
// a question mark and the printable "[2J" stays.
INSTANTIATE_TEST_SUITE_P(
    Codings, DownloadBodyCoding,
    testing::Values(
        CodingCase{"none", "", nullptr}, CodingCase{"identity", "identity", nullptr},
        CodingCase{"identity_other_case", "Identity", nullptr},
        CodingCase{"identity_with_blanks", " identity\t", nullptr},
        CodingCase{"gzip", "gzip", "Content-Encoding gzip"},
        CodingCase{"deflate", "deflate", "Content-Encoding deflate"},
        CodingCase{"br", "br", "Content-Encoding br"},
        CodingCase{"identity_then_gzip", "identity, gzip", "Content-Encoding identity, gzip"},
        CodingCase{"identity_prefix", "identityx", "Content-Encoding identityx"},
        CodingCase{"blanks_only", "  ", "an empty Content-Encoding"},
        // A zero byte would hide "gzip" from a check that stops there.
        CodingCase{"identity_ended_by_zero_byte",
                   "identity\0"s
                   "gzip",
                   "an unreadable Content-Encoding"},
        CodingCase{"beyond_its_room", std::string(64, 'x'), "an unreadable Content-Encoding"},
        // The server's bytes reach the log only as printable text.
        CodingCase{"control_bytes_shown_as_marks", "gz\x1b[2Jip\x80",
                   "Content-Encoding gz?[2Jip?"}),
    case_name<CodingCase>);

// The verdict at the close: the headers as the response gave them, what
// arrived, how the connection ended, and the size the request announced.
struct VerdictCase {
    const char *name;
    int status;
    std::string content_length;
    std::string transfer_encoding;
    std::uint64_t received;
    BodyEnd end;
    // 0 means that no size was announced; a body with a met Content-Length or a last chunk then
    // passes without this comparison.
    std::uint64_t announced;
    const char *problem; // nullptr: the whole firmware file
    friend void PrintTo(const VerdictCase &c, std::ostream *os) { *os << c.name; }
};

class DownloadBodyVerdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(DownloadBodyVerdict, WholeFileOrTheReasonWhyNot) {
    const VerdictCase &c = GetParam();
    BodyObservation seen;
    seen.status = c.status;
    // Taken from body_framing itself, not from the table, so a row also shows that a header
    // problem reaches the verdict: Content-Length "x" must come out as "response with unreadable
    // Content-Length".
    seen.framing = body_framing({c.status, c.content_length, c.transfer_encoding, ""});
    seen.received = c.received;
    seen.end = c.end;
    seen.announced = c.announced;
    const std::optional<std::string> problem = body_problem(seen);
    if (c.problem == nullptr) {
        EXPECT_FALSE(problem) << problem.value_or("");
    } else {
        EXPECT_EQ(problem, std::optional<std::string>(c.problem));
    }
}

constexpr BodyEnd kCut = BodyEnd::cut;
constexpr BodyEnd kReported = BodyEnd::reported;
// An end that was seen in a read that failed. It is good enough for a met Content-Length and for a
// close after the announced size, but not for a chunked body: 1500 bytes received and 1500
// announced are still refused there.
constexpr BodyEnd kInFailedRead = BodyEnd::reported_in_failed_read;

// The rows also fix which reason wins when several apply. Status 500 with an unreadable length
// reports the status. A close-delimited body cut at 1500 of 4096 announced bytes reports the cut,
// not the size. A Content-Length of 0 that is met goes on to fail as an empty file. The announced
// size is checked even when Content-Length agrees with what arrived: 4096 received against 4095
// announced is refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DownloadBodyVerdict,
    testing::Values(
        // Whole files.
        VerdictCase{"content_length_met", 200, "4096", "", 4096, kReported, 0, nullptr},
        VerdictCase{"content_length_met_and_announced", 200, "4096", "", 4096, kReported, 4096,
                    nullptr},
        VerdictCase{"content_length_met_as_the_read_fails", 200, "4096", "", 4096, kInFailedRead, 0,
                    nullptr},
        VerdictCase{"last_chunk", 200, "", "chunked", 4096, kReported, 0, nullptr},
        VerdictCase{"last_chunk_and_announced", 200, "", "chunked", 4096, kReported, 4096, nullptr},
        VerdictCase{"close_after_the_announced_size", 200, "", "", 4096, kReported, 4096, nullptr},
        // The server's close ends the last read of a close-delimited body.
        VerdictCase{"close_in_the_last_read_after_the_announced_size", 200, "", "", 4096,
                    kInFailedRead, 4096, nullptr},
        VerdictCase{"single_byte", 200, "1", "", 1, kReported, 1, nullptr},
        // The status comes first, then the headers.
        VerdictCase{"status_404_with_whole_body", 404, "4096", "", 4096, kReported, 0,
                    "status 404"},
        VerdictCase{"status_206", 206, "4096", "", 4096, kReported, 0, "status 206"},
        VerdictCase{"status_500_with_unclear_headers", 500, "x", "", 0, kCut, 0, "status 500"},
        VerdictCase{"unreadable_content_length", 200, "x", "", 4096, kReported, 0,
                    "response with unreadable Content-Length"},
        VerdictCase{"both_headers", 200, "4096", "chunked", 4096, kReported, 0,
                    "response with both Content-Length and Transfer-Encoding"},
        VerdictCase{"other_coding", 200, "", "gzip", 4096, kReported, 4096,
                    "response with a transfer coding other than chunked"},
        // Bodies whose end was not seen.
        VerdictCase{"content_length_cut", 200, "4096", "", 1500, kCut, 4096,
                    "connection ended after 1500 of 4096 bytes"},
        VerdictCase{"chunked_cut_between_chunks", 200, "", "chunked", 1500, kCut, 0,
                    "chunked body ended without its last chunk after 1500 bytes"},
        VerdictCase{"chunked_cut_in_mid_chunk", 200, "", "chunked", 1500, kInFailedRead, 1500,
                    "chunked body ended without its last chunk after 1500 bytes"},
        VerdictCase{"close_delimited_cut", 200, "", "", 1500, kCut, 4096,
                    "connection ended after 1500 bytes"},
        // Ends that were seen, with the wrong size or none.
        VerdictCase{"shorter_than_content_length", 200, "4096", "", 4000, kReported, 0,
                    "received 4000 bytes, Content-Length gave 4096"},
        VerdictCase{"empty_content_length", 200, "0", "", 0, kReported, 0, "empty file"},
        VerdictCase{"empty_chunked", 200, "", "chunked", 0, kReported, 0, "empty file"},
        VerdictCase{"empty_close_delimited", 200, "", "", 0, kReported, 0, "empty file"},
        VerdictCase{"close_delimited_without_announced_size", 200, "", "", 4096, kReported, 0,
                    "body of 4096 bytes ended by a close, and no file size was announced"},
        VerdictCase{"close_delimited_shorter_than_announced", 200, "", "", 1500, kReported, 4096,
                    "received 1500 bytes, the server announced 4096"},
        VerdictCase{"content_length_larger_than_announced", 200, "4096", "", 4096, kReported, 4095,
                    "received 4096 bytes, the server announced 4095"},
        VerdictCase{"content_length_smaller_than_announced", 200, "4096", "", 4096, kReported, 4097,
                    "received 4096 bytes, the server announced 4097"},
        VerdictCase{"chunked_other_than_announced", 200, "", "chunked", 4096, kReported, 5000,
                    "received 4096 bytes, the server announced 5000"}),
    case_name<VerdictCase>);

} // namespace
} // namespace ventorelle::test
