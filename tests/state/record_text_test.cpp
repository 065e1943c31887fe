// Times and versions as the record's files write them, read back only in
// that form.
#include "state/record_text.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using namespace ventorelle;

const WallTime kT0 = std::chrono::system_clock::from_time_t(1797400000); // whole seconds

TEST(UtcTime, ReadsOnlyWhatItWrites) {
    EXPECT_EQ(format_utc(kT0), "2026-12-16T05:46:40Z");
    EXPECT_EQ(parse_utc("2026-12-16T05:46:40Z"), kT0);
    for (const char *bad : {"2026-12-16T05:46:40", "2026-13-16T05:46:40Z", "2026-12-16 05:46:40Z",
                            "2026-12-16T05:46:40Zx", ""}) {
        EXPECT_FALSE(parse_utc(bad)) << bad;
    }
}

// The libraries' texts often end in a line end; a cause or a history result
// that kept one would split its line.
TEST(RecordText, CausesAndResultsKeepNoLineEnd) {
    const std::pair<const char *, const char *> rows[] = {{"read failed\n", "read failed"},
                                                          {"timeout \r\n\t", "timeout"},
                                                          {"\n", ""},
                                                          {"two\nlines\n", "two\nlines"},
                                                          {"kept as is", "kept as is"}};
    for (const auto &[text, kept] : rows) {
        EXPECT_EQ(without_line_end(text), kept) << text;
    }
    AgentStatus status;
    status.firmware({.kind = FirmwareOutcome::Kind::install, .result = "failed: no device\n"});
    ASSERT_TRUE(status.snapshot().last_install);
    EXPECT_EQ(status.snapshot().last_install->result, "failed: no device");
}

} // namespace
