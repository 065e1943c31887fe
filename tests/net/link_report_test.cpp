// The cause of a failed link, from what the libraries said, and which lines
// the default log gets.
#include "net/link/link_report.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ventorelle {
namespace {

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
        CauseRow{"OtherTextKept", {.library_text = "timeout\n"}, "timeout"},
        CauseRow{"NoTextAtAll", {}, "unknown failure"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(LinkLinesTest, NameTheServerAndBracketAnIpv6Address) {
    EXPECT_EQ(link_up_line("sync.example.com", 8002), "sync link to sync.example.com:8002 is up");
    EXPECT_EQ(link_down_line("::1", 8002, "the link was closed"),
              "sync link to [::1]:8002 is down: the link was closed");
    EXPECT_EQ(link_failing_line("127.0.0.1", 9, "cannot connect: Connection refused"),
              "sync link to 127.0.0.1:9 cannot be made: cannot connect: Connection refused");
}

// One line per change of cause, not one per attempt.
TEST(LinkReporterTest, WritesAFailureOnlyWhenItsCauseChanges) {
    LinkReporter r;
    EXPECT_TRUE(r.attempt_failed("h", 1, "A"));
    EXPECT_FALSE(r.attempt_failed("h", 1, "A"));
    EXPECT_FALSE(r.attempt_failed("h", 1, "A"));
    EXPECT_TRUE(r.attempt_failed("h", 1, "B"));
    EXPECT_TRUE(r.attempt_failed("h", 1, "A"));
}

TEST(LinkReporterTest, LossIsWrittenOnceAndTheNextFailureAgain) {
    LinkReporter r;
    EXPECT_FALSE(r.lost("h", 1, "closed")) << "a link never up is not lost";
    EXPECT_TRUE(r.attempt_failed("h", 1, "A"));
    EXPECT_EQ(r.up("h", 1), "sync link to h:1 is up");
    EXPECT_TRUE(r.is_up());
    EXPECT_EQ(r.lost("h", 1, "closed"), "sync link to h:1 is down: closed");
    EXPECT_FALSE(r.lost("h", 1, "closed"));
    EXPECT_TRUE(r.attempt_failed("h", 1, "A")) << "the same cause after the link stood is news";
}

} // namespace
} // namespace ventorelle
