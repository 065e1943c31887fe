// One history entry: a single line that --history reads back exactly, byte
// for byte as the writer before the JSON library wrote it; its words for the
// log; and lines from elsewhere (an older release, a crash, a hand) that are
// read as far as they are whole entries and no further.
#include "state/history_entry.h"

#include "state/outcome_words.h"
#include "tests/state/record_samples.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>

namespace {

using namespace ventorelle;
using namespace ventorelle::test;

TEST(HistoryLine, KeepsItsBytes) {
    EXPECT_EQ(render_outcome(full_download()), kFullDownloadLine);
    EXPECT_EQ(render_outcome(full_install()), kFullInstallLine);
    EXPECT_EQ(parse_outcome(kFullInstallLine), full_install());
    // --history --json: one entry per line, as the question command wrote it.
    EXPECT_EQ(render_history({full_download(), full_install()}),
              std::string("[\n    ") + kFullDownloadLine + ",\n    " + kFullInstallLine + "\n]\n");
    EXPECT_EQ(render_history({}), "[]\n");
}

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
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto back = parse_outcome(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(*back, c.outcome);
    EXPECT_EQ(describe_outcome(c.outcome), c.words);
}

FirmwareOutcome with(FirmwareOutcome o, auto &&change) {
    change(o);
    return o;
}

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
                             o.result = "refused: no firmware was downloaded for this update";
                             o.tool_answer.clear();
                         }),
                    "DSP firmware install refused: no firmware was downloaded for this update"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(HistoryEntryRefused, LinesThatAreNotWholeEntries) {
    const std::string good = render_outcome(download_ok());
    for (const std::string &line :
         {std::string(), good.substr(0, good.size() - 1), replaced(good, "\"download\"", "\"x\""),
          replaced(good, "\"announced_size\": 300000", "\"announced_size\": \"big\""),
          replaced(good, "\"ok\": true", "\"ok\": 1"), std::string("[]")}) {
        EXPECT_FALSE(parse_outcome(line)) << line;
    }
}

struct ReadCase {
    const char *name;
    std::string tool_answer;            // as it stands in the line, between the quotes
    std::optional<std::string> read_as; // nothing: the line is no entry
    friend void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }
};

class HistoryLineRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HistoryLineRead, TakesWhatIsUtf8AndReplacesWhatIsNot) {
    const ReadCase &c = GetParam();
    const std::string line = replaced(kFullInstallLine, "\"tool_answer\": \"Input",
                                      "\"tool_answer\": \"" + c.tool_answer + "Input");
    const auto o = parse_outcome(line);
    ASSERT_EQ(o.has_value(), c.read_as.has_value()) << line;
    if (o) {
        EXPECT_EQ(o->tool_answer, *c.read_as + full_install().tool_answer);
        EXPECT_EQ(o->result, "failed");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HistoryLineRead,
                         ::testing::Values(
                             // U+1F600 as another writer escapes it: one code point, four bytes.
                             ReadCase{"surrogate_pair", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
                             ReadCase{"escaped_latin", "caf\\u00e9 ", "caf\xc3\xa9 "},
                             ReadCase{"raw_utf8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                             // Half a pair is no character: the line is refused, not guessed at.
                             ReadCase{"lone_high_surrogate", "\\ud83d", std::nullopt},
                             ReadCase{"lone_low_surrogate", "\\ude00", std::nullopt},
                             // The tool's own bytes, as an earlier release wrote them unchecked:
                             // each byte that is not UTF-8 reads as U+FFFD, the rest as it was.
                             ReadCase{"byte_ff", "\xff", "\xef\xbf\xbd"},
                             ReadCase{"cut_sequence", "caf\xc3 ", "caf\xef\xbf\xbd "},
                             ReadCase{"latin1", "caf\xe9 ", "caf\xef\xbf\xbd "}),
                         [](const auto &row) { return std::string(row.param.name); });

// The writer never makes a line that a strict JSON reader refuses, whatever
// bytes the tool answered.
TEST(HistoryLineWrite, ReplacesBytesThatAreNotUtf8) {
    FirmwareOutcome o = full_install();
    o.tool_answer = "\xff\xfe Error \xc3";
    const std::string line = render_outcome(o);
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    const auto back = parse_outcome(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->tool_answer, "\xef\xbf\xbd\xef\xbf\xbd Error \xef\xbf\xbd");
    EXPECT_EQ(describe_outcome(o),
              "DSP firmware install failed: device tool answered \"\xef\xbf\xbd\xef\xbf\xbd "
              "Error \xef\xbf\xbd\"");
}

} // namespace
