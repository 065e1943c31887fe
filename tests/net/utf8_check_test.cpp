// The check of text messages from the server: well-formed UTF-8 passes,
// anything else fails, also when a character is split between deliveries.
#include "net/frame/utf8_check.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ventorelle::test {
namespace {

using namespace std::string_literals;

// Runs a table of byte strings through the UTF-8 check in two ways: whole through is_utf8, and cut
// in two at each position through a Utf8Check, which carries an unfinished character from one feed
// to the next. A text passes the second way only if both feeds and complete() return true. A feed
// that ends inside a character is no failure by itself, so a cut-off text shows up only in
// complete(). A separate test takes one Utf8Check through failure and reset().
struct TextCase {
    const char *name;
    // A std::string keeps its length, so zero bytes count as text. The s suffix in the table is
    // needed for them: without it, "a\0b" would end after the "a".
    std::string text;
    bool valid;
    friend void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }
};

class Utf8Text : public testing::TestWithParam<TextCase> {};

TEST_P(Utf8Text, WholeAtOnce) {
    EXPECT_EQ(is_utf8(GetParam().text), GetParam().valid);
}

// Every split point must give the same verdict as the whole text.
TEST_P(Utf8Text, SplitAnywhere) {
    const TextCase &c = GetParam();
    // Both ends are included, so empty feeds are tried too: a two-byte text is split at 0, 1 and
    // 2.
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
        // Each split needs a fresh check, since a failure would carry over into the next one.
        Utf8Check check;
        const bool first = check.feed(c.text.data(), at);
        const bool second = check.feed(c.text.data() + at, c.text.size() - at);
        EXPECT_EQ(first && second && check.complete(), c.valid) << "split at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Text,
    testing::Values(TextCase{"empty", "", true}, TextCase{"ascii", "version", true},
                    TextCase{"zero_byte", "a\0b"s, true}, TextCase{"two_bytes", "\xC3\xA9", true},
                    TextCase{"three_bytes", "\xE2\x82\xAC", true},
                    TextCase{"four_bytes", "\xF0\x9F\x8E\xB5", true},
                    TextCase{"lowest_three_byte", "\xE0\xA0\x80", true},
                    TextCase{"last_before_surrogates", "\xED\x9F\xBF", true},
                    TextCase{"first_after_surrogates", "\xEE\x80\x80", true},
                    TextCase{"highest_code_point", "\xF4\x8F\xBF\xBF", true},
                    TextCase{"stray_continuation", "a\x80", false},
                    TextCase{"overlong_two_bytes_c0", "\xC0\xAF", false},
                    TextCase{"overlong_two_bytes_c1", "\xC1\xBF", false},
                    TextCase{"overlong_three_bytes", "\xE0\x9F\xBF", false},
                    TextCase{"overlong_four_bytes", "\xF0\x8F\xBF\xBF", false},
                    TextCase{"surrogate", "\xED\xA0\x80", false},
                    TextCase{"beyond_highest_code_point", "\xF4\x90\x80\x80", false},
                    TextCase{"lead_f5", "\xF5\x80\x80\x80", false},
                    TextCase{"byte_ff", "\xFF", false}, TextCase{"cut_two_bytes", "ab\xC3", false},
                    TextCase{"cut_four_bytes", "\xF0\x9F\x8E", false},
                    TextCase{"ascii_where_continuation_due",
                             "\xE2\x82"
                             "A",
                             false},
                    TextCase{"binary_frame_header", "\x01\x00\x00\x10\xFE"s, false}),
    [](const testing::TestParamInfo<TextCase> &p) { return std::string(p.param.name); });

// Once failed, later good text does not mend it.
TEST(Utf8CheckState, FailureStaysUntilReset) {
    Utf8Check check;
    EXPECT_FALSE(check.feed("\xFF", 1));
    EXPECT_FALSE(check.feed("ok", 2));
    EXPECT_FALSE(check.complete());
    // Only reset() clears the failure; the same "ok" that was refused above passes after it.
    check.reset();
    EXPECT_TRUE(check.feed("ok", 2));
    EXPECT_TRUE(check.complete());
}

} // namespace
} // namespace ventorelle::test
