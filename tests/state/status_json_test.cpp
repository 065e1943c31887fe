// The record as JSON: what the agent writes, --status and --history must read
// back exactly; text from the tool or the library (quotes, control bytes) must
// not break the file; and anything that is not a whole record is refused
// rather than shown half.
#include "state/status_json.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace ventorelle;
using namespace std::chrono_literals;

// The UTC text form checked at the end of this file stops at seconds, so a time with a fraction
// would come back different and the equality checks would fail.
const WallTime kT0 = std::chrono::system_clock::from_time_t(1797400000); // whole seconds

// Announced and received size agree here and the tool answer is empty. The failed downloads in the
// history table are made from this value through with(), which changes just the fields that matter
// to the row.
FirmwareOutcome download_ok() {
    return {.kind = FirmwareOutcome::Kind::download,
            .when = kT0,
            .processor = Processor::mcu,
            .ok = true,
            .announced_size = 300000,
            .size = 300000,
            .sha256 = std::string(64, 'a'),
            .result = "completed",
            .tool_answer = ""};
}

// Complements download_ok(): announced_size is absent and tool_answer is filled, so the two
// together cover both states of each field. good_status() is built on this outcome and the refusal
// rows search its text for "dsp" and Input/Output, so changing either here means changing those
// rows too.
FirmwareOutcome install_failed() {
    return {.kind = FirmwareOutcome::Kind::install,
            .when = kT0 + 5s,
            .processor = Processor::dsp,
            .ok = false,
            .announced_size = std::nullopt,
            .size = 12,
            .sha256 = std::string(64, 'b'),
            .result = "failed",
            .tool_answer = "Input/Output Error."};
}

// gtest finds PrintTo through argument-dependent lookup and prints the row's name when a case
// fails, instead of a dump of the object's bytes.
struct RoundTrip {
    const char *name;
    StatusDocument doc;
    friend void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name; }
};

class StatusRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(StatusRoundTrip, ParsesBackToTheSameRecord) {
    const StatusDocument &doc = GetParam().doc;
    // The text is kept in a variable so that a failure can show it. The ASSERT on the parsed value
    // has to come before *back, which must not be read from an empty optional.
    const std::string text = render_status(doc);
    const auto back = parse_status(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, doc) << text;
}

// The rows sit at the edges of the format. The serial 4294967295 is the largest 32-bit unsigned
// value and 0xFF000401 has its top bit set, so a parser that went through a signed 32-bit number
// would lose both. The awkward reason mixes quotes, a backslash, a newline, a tab, a control byte
// and a two-byte UTF-8 letter.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusRoundTrip,
    ::testing::Values(
        RoundTrip{"fresh_start", {.pid = 42, .started_at = kT0, .record = {}}},
        RoundTrip{"identified_and_linked",
                  {.pid = 7,
                   .started_at = kT0,
                   .record = {.device = {.attached = true,
                                         .identified = true,
                                         .serial = 4294967295u,
                                         .model = 52,
                                         .mcu_version = 0x02010007,
                                         .dsp_version = 0xFF000401},
                              .link = {.up = true, .since = kT0 + 1s, .reason = ""},
                              .server_host = "sync.example.com",
                              .server_port = 8002}}},
        // Library and tool text can hold anything: it must come back whole.
        RoundTrip{"down_with_awkward_reason",
                  {.pid = 9,
                   .started_at = kT0,
                   .record = {.device = {.attached = true},
                              .link = {.up = false,
                                       .since = kT0,
                                       .reason = "conn fail: \"111\"\\ \n\t\x01 caf\xc3\xa9"},
                              .server_host = "::1",
                              .server_port = 1}}},
        RoundTrip{"after_firmware",
                  {.pid = 1,
                   .started_at = kT0,
                   .record = {.last_download = download_ok(), .last_install = install_failed()}}}),
    [](const auto &row) { return std::string(row.param.name); });

struct Malformed {
    const char *name;
    std::string text;
    friend void PrintTo(const Malformed &c, std::ostream *os) { *os << c.name; }
};

class StatusRefused : public ::testing::TestWithParam<Malformed> {};

TEST_P(StatusRefused, IsNoRecord) {
    EXPECT_FALSE(parse_status(GetParam().text));
}

std::string good_status() {
    return render_status(
        {.pid = 5, .started_at = kT0, .record = {.last_install = install_failed()}});
}

// Changes the first match only. When nothing matches, the text comes back whole, so a row whose
// pattern no longer fits the rendered layout hands over a good record and its refusal check fails
// instead of passing unnoticed.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const auto at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// bad_version puts 256, one more than a byte holds, into a dotted field. JSON allows no raw
// control byte inside a string and knows no \q escape, so those rows must be refused although
// quotes and braces still pair up. The brackets of too_deep also pair up, 100 of each, so balance
// alone must not be enough.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusRefused,
    ::testing::Values(
        Malformed{"empty", ""},
        // A reader that caught a file mid-write (it never should) sees a cut.
        Malformed{"cut_short", good_status().substr(0, good_status().size() / 2)},
        Malformed{"trailing_garbage", good_status() + "x"},
        Malformed{"missing_link", replaced(good_status(), "\"link\"", "\"lnk\"")},
        Malformed{"pid_not_whole", replaced(good_status(), "\"pid\": 5", "\"pid\": 5.5")},
        Malformed{"pid_negative", replaced(good_status(), "\"pid\": 5", "\"pid\": -5")},
        Malformed{"bad_version", replaced(good_status(), "\"0.0.0.0\"", "\"0.0.256.0\"")},
        Malformed{"bad_time", replaced(good_status(), "\"started_at\": \"", "\"started_at\": \"x")},
        Malformed{"bad_processor", replaced(good_status(), "\"dsp\"", "\"gpu\"")},
        Malformed{"raw_control_byte_in_text",
                  replaced(good_status(), "Input/Output", "Input\x01Output")},
        Malformed{"bad_escape", replaced(good_status(), "Input/Output", "Input\\qOutput")},
        Malformed{"too_deep", std::string(100, '[') + std::string(100, ']')}),
    [](const auto &row) { return std::string(row.param.name); });

struct HistoryLine {
    const char *name;
    FirmwareOutcome outcome;
    std::string words; // what the log line and --history say
    friend void PrintTo(const HistoryLine &c, std::ostream *os) { *os << c.name; }
};

class HistoryEntry : public ::testing::TestWithParam<HistoryLine> {};

TEST_P(HistoryEntry, IsOneLineThatParsesBackAndReadsAsWords) {
    const HistoryLine &c = GetParam();
    const std::string line = render_outcome(c.outcome);
    // The history keeps one entry per line, so a line break inside the rendered text would split
    // one outcome into two broken entries.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto back = parse_outcome(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(*back, c.outcome);
    EXPECT_EQ(describe_outcome(c.outcome), c.words);
}

// Takes the outcome by value, so the change is made to a copy and the rows stay independent of
// each other.
FirmwareOutcome with(FirmwareOutcome o, auto &&change) {
    change(o);
    return o;
}

// The wording depends on the outcome: a completed download shows the first 16 of the 64 digest
// characters, and a failed one shows its result and the byte counts instead.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryEntry,
    ::testing::Values(
        HistoryLine{"download_completed", download_ok(),
                    "MCU firmware download completed: 300000 bytes, SHA-256 aaaaaaaaaaaaaaaa"},
        HistoryLine{"download_failed_short",
                    with(download_ok(),
                         [](FirmwareOutcome &o) {
                             o.ok = false;
                             o.size = 1000;
                             o.result = "connection ended after 1000 of 300000 bytes";
                         }),
                    "MCU firmware download failed: connection ended after 1000 of 300000 bytes "
                    "(1000 bytes received of 300000 announced)"},
        HistoryLine{"download_failed_unannounced",
                    with(download_ok(),
                         [](FirmwareOutcome &o) {
                             o.ok = false;
                             // With no announced size the words give the received count alone, "(0
                             // bytes received)", without the "of 300000 announced" of the row
                             // above.
                             o.announced_size.reset();
                             o.size = 0;
                             o.sha256.clear();
                             o.result = "status 404";
                         }),
                    "MCU firmware download failed: status 404 (0 bytes received)"},
        HistoryLine{"install_failed_by_the_tool", install_failed(),
                    "DSP firmware install failed: device tool answered \"Input/Output Error.\""},
        HistoryLine{"install_refused",
                    with(install_failed(),
                         [](FirmwareOutcome &o) {
                             // This result already carries its own verb, so it follows "install"
                             // directly, whereas the bare "failed" of install_failed() is
                             // completed with the tool's answer.
                             o.result = "refused: no firmware was downloaded for this update";
                             o.tool_answer.clear();
                         }),
                    "DSP firmware install refused: no firmware was downloaded for this update"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(HistoryEntryRefused, LinesThatAreNotWholeEntries) {
    const std::string good = render_outcome(download_ok());
    // Rendered entries hold no line break, so dropping the last character cuts into the JSON
    // itself. The number 1 must not pass for true, and "[]" is valid JSON but not an entry.
    for (const std::string &line :
         {std::string(), good.substr(0, good.size() - 1), replaced(good, "\"download\"", "\"x\""),
          replaced(good, "\"announced_size\": 300000", "\"announced_size\": \"big\""),
          replaced(good, "\"ok\": true", "\"ok\": 1"), std::string("[]")}) {
        EXPECT_FALSE(parse_outcome(line)) << line;
    }
}

TEST(UtcTime, ReadsOnlyWhatItWrites) {
    // 1797400000 seconds are 20803 whole days and 20800 seconds, and 20800 seconds are 5 h 46 min
    // 40 s.
    EXPECT_EQ(format_utc(kT0), "2026-12-16T05:46:40Z");
    EXPECT_EQ(parse_utc("2026-12-16T05:46:40Z"), kT0);
    // In order: no Z, month 13, a space in place of the T, text after the Z, and nothing at all.
    for (const char *bad : {"2026-12-16T05:46:40", "2026-13-16T05:46:40Z", "2026-12-16 05:46:40Z",
                            "2026-12-16T05:46:40Zx", ""}) {
        EXPECT_FALSE(parse_utc(bad)) << bad;
    }
}

} // namespace
