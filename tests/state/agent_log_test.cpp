// The agent's log filter: every secret it was given is blanked in every
// line, the agent's own and the library's.
#include "state/agent_log.h"

#include <gtest/gtest.h>

#include <libwebsockets.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Lines that hold a secret reach standard error with every occurrence
// blanked; other lines pass unchanged.
struct RedactCase {
    const char *name;
    std::vector<std::string> secrets;
    const char *line;
    const char *shown;
    friend void PrintTo(const RedactCase &c, std::ostream *os) { *os << c.name; }
};

class LogRedaction : public testing::TestWithParam<RedactCase> {
  protected:
    void TearDown() override { ventorelle::set_log_secrets({}); }
};

TEST_P(LogRedaction, BlanksEveryOccurrenceOfEverySecret) {
    const RedactCase &c = GetParam();
    ventorelle::set_log_secrets(c.secrets);
    ventorelle::set_agent_log_level(LLL_ERR | LLL_USER);
    testing::internal::CaptureStderr();
    lwsl_user("%s\n", c.line);
    lwsl_err("%s\n", c.line);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string("U: ") + c.shown + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("E: ") + c.shown + "\n"), std::string::npos) << log;
    if (std::string(c.line) != c.shown) {
        for (const std::string &secret : c.secrets) {
            EXPECT_EQ(log.find(secret), std::string::npos) << log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogRedaction,
    testing::Values(
        RedactCase{"path",
                   {"m4927"},
                   "GET /api-download/?pass=m4927&type=dsp&id=260",
                   "GET /api-download/?pass=***&type=dsp&id=260"},
        RedactCase{"twice_and_at_the_ends", {"m4927"}, "m4927 x m4927", "*** x ***"},
        RedactCase{"back_to_back", {"m4927"}, "=m4927m4927=", "=******="},
        RedactCase{"one_letter_pass", {"a"}, "banana", "b***n***n***"},
        RedactCase{
            "two_secrets", {"m4927", "s3cret"}, "pass=m4927 auth=s3cret", "pass=*** auth=***"},
        RedactCase{
            "empty_secret_blanks_nothing", {""}, "Received 1024 bytes", "Received 1024 bytes"},
        RedactCase{
            "line_without_the_pass", {"m4927"}, "Received 1024 bytes", "Received 1024 bytes"}),
    [](const testing::TestParamInfo<RedactCase> &p) { return p.param.name; });

} // namespace
