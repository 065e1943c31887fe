// The cause of a failed link, from what the libraries said, and which lines
// the default log gets.
#include "net/link/link_report.h"

#include "net/link/link_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ventorelle {
namespace {

// One set of facts and the exact text they must give. Facts that a row leaves out keep their
// defaults, so a row also shows that the ones it names are enough.
struct CauseRow {
    const char *name;
    LinkFacts facts;
    std::string cause;
    friend void PrintTo(const CauseRow &row, std::ostream *os) { *os << row.name; }
};

class LinkCauseTest : public ::testing::TestWithParam<CauseRow> {};

TEST_P(LinkCauseTest, NamesTheCauseInWords) {
    EXPECT_EQ(link_cause(GetParam().facts), GetParam().cause);
}

// Several rows fix which fact wins when more than one is present. A verification error beats the
// library's text, the certificate's dates beat the verification error, an alert beats "read
// failed", and a descriptor limit beats the failed lookup even though a host is given. The number
// after "conn fail:" is a Linux errno and comes out as the system's text for it, so 111 reads
// "Connection refused". The hint about the client certificate follows "unknown CA" and
// "certificate required", but not "handshake failure". Without a better fact the library's text is
// kept, trimmed at its end.
INSTANTIATE_TEST_SUITE_P(
    Facts, LinkCauseTest,
    ::testing::Values(
        CauseRow{
            "Refused", {.library_text = "conn fail: 111"}, "cannot connect: Connection refused"},
        CauseRow{
            "Unreachable", {.library_text = "conn fail: 113"}, "cannot connect: No route to host"},
        CauseRow{"DnsWithName",
                 {.library_text = "DNS NXDOMAIN", .host = "sync.example.invalid"},
                 "host name \"sync.example.invalid\" cannot be resolved"},
        CauseRow{"ResolveFailed",
                 {.library_text = "getaddrinfo failed", .host = "nowhere.invalid"},
                 "host name \"nowhere.invalid\" cannot be resolved"},
        // The verification error explains the library's generic text.
        CauseRow{"UntrustedServer",
                 {.library_text = "tls: server's cert didn't look good",
                  .alert_received = "",
                  .verify_error = "unable to get local issuer certificate"},
                 "server certificate not trusted: unable to get local issuer certificate"},
        // Over TLS 1.3 a refused client certificate shows only as a read
        // failure; the alert says why.
        CauseRow{"ClientCertRefused13",
                 {.library_text = "read failed", .alert_received = "unknown CA"},
                 "server refused the TLS session (alert: unknown CA); is the client certificate "
                 "one the server accepts?"},
        CauseRow{"OtherAlert",
                 {.library_text = "read failed", .alert_received = "handshake failure"},
                 "server refused the TLS session (alert: handshake failure)"},
        CauseRow{"ClientCertRequired",
                 {.library_text = "read failed", .alert_received = "certificate required"},
                 "server refused the TLS session (alert: certificate required); is the client "
                 "certificate one the server accepts?"},
        // A server that drops the connection without an alert.
        CauseRow{"ClosedInHandshake",
                 {.library_text = "tls: error:0A000126:SSL routines::unexpected eof while reading"},
                 "server closed the connection during the TLS handshake, without saying why"},
        CauseRow{"UpgradeForbidden",
                 {.library_text = "HS: ws upgrade response not 101", .http_status = 403},
                 "server refused the websocket upgrade: HTTP 403"},
        CauseRow{"UpgradeWithoutStatus",
                 {.library_text = "HS: ws upgrade response not 101"},
                 "server refused the websocket upgrade"},
        // The dates, with the clock, explain the bare verification error.
        CauseRow{"ServerCertificateDates",
                 {.library_text = "tls: server's cert didn't look good",
                  .verify_error = "certificate has expired",
                  .certificate_dates = "server certificate expired (valid until "
                                       "2020-12-31T23:59:59Z, this machine's clock reads "
                                       "2027-01-03T12:00:00Z)"},
                 "server certificate expired (valid until 2020-12-31T23:59:59Z, this machine's "
                 "clock reads 2027-01-03T12:00:00Z)"},
        // Out of descriptors, a lookup without a socket reads NXDOMAIN.
        CauseRow{"OutOfDescriptors",
                 {.library_text = "DNS NXDOMAIN", .host = "localhost", .open_files_limit = 16},
                 "too many open files (limit 16)"},
        CauseRow{"OtherTextKept", {.library_text = "timeout\n"}, "timeout"},
        CauseRow{"LineEndsAndBlanksDropped", {.library_text = "read failed \r\n\t"}, "read failed"},
        CauseRow{"NoTextAtAll", {}, "unknown failure"}),
    [](const auto &p) { return std::string(p.param.name); });

using namespace std::chrono_literals;

struct EndRow {
    const char *name;
    LinkEndFacts facts;
    std::string cause;
    friend void PrintTo(const EndRow &row, std::ostream *os) { *os << row.name; }
};

class LinkEndCauseTest : public ::testing::TestWithParam<EndRow> {};

TEST_P(LinkEndCauseTest, NamesWhyTheLinkWentDown) {
    EXPECT_EQ(link_end_cause(GetParam().facts), GetParam().cause);
}

// The base for most rows: a closed link with no close code, pinged after 30 s of silence and given
// up after 45 s. The difference is the 15 s that the NoPong row expects in its text.
constexpr LinkEndFacts kQuiet{.closed = true, .hang_up_after = 45s, .ping_after = 30s};

// Takes the facts by value, so the shared base stays as it is and each row gets a changed copy. A
// code of 0 with an empty reason stands for no close from the server; unconfirmed is the length of
// the silence and defaults to none.
LinkEndFacts with(LinkEndFacts f, unsigned code, std::string_view reason,
                  std::chrono::seconds unconfirmed = 0s) {
    f.close_code = code;
    f.close_reason = reason;
    f.unconfirmed = unconfirmed;
    return f;
}

// The rows fix the order of the causes. Stopping wins over a close code, and a close code wins
// over both a silence past the limit (50 s against 45 s) and a pending proof. Without a code, a
// silence of exactly 45 s counts as a missing pong while 44 s gives only "the link was closed". A
// proof names its own 3 s limit instead of the 15 s. The closed flag alone decides between
// "closed" and "lost".
INSTANTIATE_TEST_SUITE_P(
    Ends, LinkEndCauseTest,
    ::testing::Values(
        EndRow{"CloseCodeAndReason", with(kQuiet, 1008, "client certificate revoked"),
               "the server closed the link: 1008 client certificate revoked"},
        EndRow{"CloseCodeAlone", with(kQuiet, 1001, ""), "the server closed the link: 1001"},
        EndRow{"ReasonLineEndDropped", with(kQuiet, 1011, "internal error\r\n"),
               "the server closed the link: 1011 internal error"},
        // The server's close explains a silence that also reached the limit.
        EndRow{"CloseBeatsSilence", with(kQuiet, 1000, "bye", 50s),
               "the server closed the link: 1000 bye"},
        EndRow{"NoPong", with(kQuiet, 0, "", 45s),
               "no pong came within 15 s of the agent's ping; the agent hung up"},
        EndRow{"QuietButUnderTheLimit", with(kQuiet, 0, "", 44s), "the link was closed"},
        EndRow{"LostWithoutClose",
               {.closed = false, .hang_up_after = 45s, .ping_after = 30s},
               "the link was lost"},
        // A proof after a wake is the agent's own ping with its own limit.
        EndRow{"ProofUnanswered",
               {.closed = true, .hang_up_after = 45s, .ping_after = 30s, .proof_limit = 3s},
               "no answer to a ping within 3 s after a wake or a network change"},
        EndRow{"ServerCloseDuringAProof",
               {.closed = true, .close_code = 1001, .proof_limit = 3s},
               "the server closed the link: 1001"},
        EndRow{"StoppingWins",
               {.stopping = true, .closed = true, .close_code = 1001},
               "the agent is stopping"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(LinkLinesTest, NameTheServerAndBracketAnIpv6Address) {
    // The port follows the host after a colon, so an address that has colons itself needs the
    // brackets to keep the two apart.
    EXPECT_EQ(link_up_line("sync.example.com", 8002), "sync link to sync.example.com:8002 is up");
    EXPECT_EQ(link_down_line("::1", 8002, "the link was closed"),
              "sync link to [::1]:8002 is down: the link was closed");
    EXPECT_EQ(link_failing_line("127.0.0.1", 9, "cannot connect: Connection refused"),
              "sync link to 127.0.0.1:9 cannot be made: cannot connect: Connection refused");
}

// The lines that the changes of the link's record earn.
class LinkLineTest : public ::testing::Test {
  protected:
    // Registered in the constructor's body, when link_ and lines_ both exist. The listener runs on
    // each change of the record, but link_line() returns a line for only some of them, so lines_
    // holds what the log would get.
    LinkLineTest() {
        link_.add_listener([this](const LinkState &before, const LinkState &now) {
            if (const auto line = link_line(link_.server(), before, now)) {
                lines_.push_back(line->text);
            }
        });
    }
    // Empties the list as it returns it, so each expectation sees only the lines written since the
    // one before.
    std::vector<std::string> take() { return std::exchange(lines_, {}); }

    LinkRecord link_{{.host = "h", .port = 1}};
    std::vector<std::string> lines_;
};

// One line per change of cause, not one per attempt.
TEST_F(LinkLineTest, WritesAFailureOnlyWhenItsCauseChanges) {
    // Five attempts give three lines, for the first, fourth and fifth. The last A is written again
    // because a cause is compared with the one just before it, not with all those seen. Starting
    // an attempt is a change of the record too, and must neither write a line nor make the old
    // cause look new.
    for (const char *cause : {"A", "A", "A", "B", "A"}) {
        link_.attempt_scheduled();
        link_.attempt_failed(cause);
    }
    EXPECT_EQ(take(), (std::vector<std::string>{"sync link to h:1 cannot be made: A",
                                                "sync link to h:1 cannot be made: B",
                                                "sync link to h:1 cannot be made: A"}));
}

// A cause that repeats but for the clock's reading is the same news; the
// record keeps the first reading.
TEST_F(LinkLineTest, ClockReadingAloneIsNoNewCause) {
    const std::string first = "server certificate expired (valid until 2020-12-31T23:59:59Z, this "
                              "machine's clock reads 2027-01-03T12:00:00Z)";
    for (const char *clock : {"12:00:00Z)", "12:00:01Z)", "12:00:02Z)"}) {
        link_.attempt_scheduled();
        // Cuts the last ten characters, "12:00:00Z)", and puts another reading in their place. The
        // first round thus rebuilds the full text, and the other two differ from it only in the
        // seconds.
        link_.attempt_failed(first.substr(0, first.size() - 10) + clock);
    }
    link_.attempt_scheduled();
    // A cause that really differs still gets its line, so the silence before it came from the
    // comparison and not from a listener that had stopped.
    link_.attempt_failed("B");
    EXPECT_EQ(take(), (std::vector<std::string>{"sync link to h:1 cannot be made: " + first,
                                                "sync link to h:1 cannot be made: B"}));
}

TEST_F(LinkLineTest, LossIsWrittenOnceAndTheNextFailureAgain) {
    link_.went_down("closed");
    EXPECT_EQ(take(), std::vector<std::string>{}) << "a link never up is not lost";
    link_.attempt_scheduled();
    link_.attempt_failed("A");
    EXPECT_EQ(take(), std::vector<std::string>{"sync link to h:1 cannot be made: A"});
    link_.attempt_scheduled();
    link_.came_up();
    EXPECT_EQ(take(), std::vector<std::string>{"sync link to h:1 is up"});
    link_.went_down("closed");
    // The record is already down, so the repeat is no change and the expectation below finds a
    // single line.
    link_.went_down("closed");
    EXPECT_EQ(take(), std::vector<std::string>{"sync link to h:1 is down: closed"});
    link_.attempt_scheduled();
    // A was already written before the link came up. Coming up clears the cause, so the same
    // failure is compared with a fresh state and is written again.
    link_.attempt_failed("A");
    EXPECT_EQ(take(), std::vector<std::string>{"sync link to h:1 cannot be made: A"})
        << "the same cause after the link stood is news";
}

// A link marked down for its context's end is written down once the context
// has gone, for the cause that ended it.
// A library text's line end never reaches the line or the record.
TEST_F(LinkLineTest, CauseKeepsNoLineEnd) {
    link_.attempt_scheduled();
    link_.attempt_failed("timeout\r\n");
    // The record is checked as well as the line, because the operator's view takes its reason from
    // the record and not from the log.
    EXPECT_EQ(link_.state().cause, "timeout");
    EXPECT_EQ(take(), std::vector<std::string>{"sync link to h:1 cannot be made: timeout"});
}

TEST_F(LinkLineTest, LinkEndingWithItsContextIsWrittenWhenTheContextEnds) {
    link_.attempt_scheduled();
    link_.came_up();
    // Drops the "is up" line, so that the next expectation is about marked_down() alone.
    take();
    // Gives no cause, so there is nothing to write yet; the cause arrives with context_ended(),
    // and the line with it. A line at this point would make two for one loss.
    link_.marked_down();
    EXPECT_EQ(take(), std::vector<std::string>{});
    link_.context_ended("the device was detached");
    EXPECT_EQ(take(),
              std::vector<std::string>{"sync link to h:1 is down: the device was detached"});
    link_.context_ended("the device was detached");
    EXPECT_EQ(take(), std::vector<std::string>{});
}

} // namespace
} // namespace ventorelle
