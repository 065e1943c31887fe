// The pause before another attempt at something that keeps failing.
#include "state/retry_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ventorelle::RetryBackoff;

// 'f' a failure (the pause it is given is checked), 's' a success.
struct BackoffCase {
    const char *name;
    const char *events;
    // In seconds, one entry for each 'f' in events; an 's' adds none.
    std::vector<int> pauses_s;
    friend void PrintTo(const BackoffCase &c, std::ostream *os) { *os << c.name; }
};

class RetryBackoffTest : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(RetryBackoffTest, PausesDoubleUpToAMinuteAndStartOverAfterASuccess) {
    // One object serves the whole sequence, since each pause depends on the failures before it.
    RetryBackoff backoff;
    std::vector<int> pauses;
    for (const char *e = GetParam().events; *e != '\0'; ++e) {
        if (*e == 'f') {
            pauses.push_back(static_cast<int>(backoff.next_pause().count()));
        } else {
            backoff.succeeded();
        }
    }
    EXPECT_EQ(pauses, GetParam().pauses_s);
}

// The pause doubles from 1 up to 32; the next doubling would give 64 and is held at 60 from then
// on. In "fffsff" the failures give 1, 2 and 4, the success starts over, and the last two give 1
// and 2.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RetryBackoffTest,
    ::testing::Values(BackoffCase{"FirstFailure", "f", {1}},
                      BackoffCase{"Doubling", "ffff", {1, 2, 4, 8}},
                      BackoffCase{
                          "CappedAtSixty", "ffffffffff", {1, 2, 4, 8, 16, 32, 60, 60, 60, 60}},
                      BackoffCase{"SuccessStartsOver", "fffsff", {1, 2, 4, 1, 2}},
                      BackoffCase{"SuccessesAloneChangeNothing", "sssf", {1}}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
