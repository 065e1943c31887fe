// The status file: what the agent writes, --status must read back exactly,
// byte for byte as the writer before the JSON library wrote it; text from the
// tool or the library (quotes, control bytes) must not break the file; and
// anything that is not a whole record is refused rather than shown half.
#include "state/status_document.h"

#include "tests/state/record_samples.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace ventorelle;
using namespace ventorelle::test;

// What the writer before the JSON library made of full_document() and of a
// fresh start, taken from its output.
const std::string kFullStatusFile =
    std::string(
        "{\n"
        "    \"pid\": 4711,\n"
        "    \"started_at\": \"2026-12-16T05:36:40Z\",\n"
        "    \"device\": {\"attached\": true, \"identified\": true, \"serial\": 4294967295, "
        "\"model\": 52, \"mcu_version\": \"2.1.0.7\", \"dsp_version\": \"3.0.4.1\"},\n"
        "    \"link\": {\"up\": false, \"since\": \"2026-12-16T05:46:41Z\", "
        "\"reason\": \"cannot connect: Connection refused\"},\n"
        "    \"server\": {\"host\": \"sync.example.com\", \"port\": 8002},\n"
        "    \"last_download\": ") +
    kFullDownloadLine + ",\n    \"last_install\": " + kFullInstallLine +
    ",\n    \"client_cert\": null\n}\n";

// The proxy entry comes last, after the keys that were there before it.
const std::string kProxyNone = ",\n    \"proxy\": {\"address\": null, \"from\": null}\n}\n";

std::string with_proxy_entry(const std::string &file) {
    return file.substr(0, file.size() - 3) + kProxyNone;
}

const std::string kFreshStatusFile =
    "{\n"
    "    \"pid\": 42,\n"
    "    \"started_at\": \"2026-12-16T05:46:40Z\",\n"
    "    \"device\": {\"attached\": false, \"identified\": false, \"serial\": 0, \"model\": 0, "
    "\"mcu_version\": \"0.0.0.0\", \"dsp_version\": \"0.0.0.0\"},\n"
    "    \"link\": {\"up\": false, \"since\": null, \"reason\": \"\"},\n"
    "    \"server\": {\"host\": \"\", \"port\": 0},\n"
    "    \"last_download\": null,\n"
    "    \"last_install\": null,\n"
    "    \"client_cert\": null\n"
    "}\n";

TEST(StatusFile, KeepsItsBytes) {
    EXPECT_EQ(render_status(full_document()), with_proxy_entry(kFullStatusFile));
    EXPECT_EQ(render_status({.pid = 42, .started_at = kT0, .record = {}}),
              with_proxy_entry(kFreshStatusFile));
    // A file written before the proxy entry reads as one without a proxy.
    const auto back = parse_status(kFullStatusFile);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full_document());
}

// The client certificate's member came after the others (the proxy's after
// it); a file written before it existed still reads, with no certificate.
TEST(StatusFile, ClientCertificateMemberFollowsTheEarlierOnes) {
    StatusDocument doc{.pid = 42, .started_at = kT0, .record = {}};
    doc.record.client_cert = {.subject = "CN=studio-7,O=Example", .expires = kT0 + 24h};
    const std::string text = render_status(doc);
    EXPECT_NE(text.find("    \"last_install\": null,\n    \"client_cert\": {\"subject\": "
                        "\"CN=studio-7,O=Example\", \"expires\": \"2026-12-17T05:46:40Z\"},\n"
                        "    \"proxy\": "),
              std::string::npos)
        << text;
    const auto old = parse_status(replaced(kFreshStatusFile, ",\n    \"client_cert\": null", ""));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->record.client_cert, ClientCertStatus{});
}

struct RoundTrip {
    const char *name;
    StatusDocument doc;
    friend void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name; }
};

class StatusRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(StatusRoundTrip, ParsesBackToTheSameRecord) {
    const StatusDocument &doc = GetParam().doc;
    const std::string text = render_status(doc);
    const auto back = parse_status(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, doc) << text;
}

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
        RoundTrip{"through_proxy",
                  {.pid = 3,
                   .started_at = kT0,
                   .record = {.proxy_address = "[2001:db8::5]:3128", .proxy_from = "https_proxy"}}},
        RoundTrip{"exempted_by_no_proxy",
                  {.pid = 3, .started_at = kT0, .record = {.proxy_from = "NO_PROXY"}}},
        RoundTrip{"after_firmware",
                  {.pid = 1,
                   .started_at = kT0,
                   .record = {.last_download = download_ok(), .last_install = install_failed()}}},
        RoundTrip{"client_certificate",
                  {.pid = 3,
                   .started_at = kT0,
                   .record = {.client_cert = {.subject = "CN=a\\, b,O=\"x\"",
                                              .expires = kT0 + 30 * 24h}}}}),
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
        // Beyond the record's own type: refused, never wrapped around.
        Malformed{"serial_beyond_32_bits",
                  replaced(good_status(), "\"serial\": 0", "\"serial\": 4294967296")},
        Malformed{"bad_version", replaced(good_status(), "\"0.0.0.0\"", "\"0.0.256.0\"")},
        Malformed{"bad_time", replaced(good_status(), "\"started_at\": \"", "\"started_at\": \"x")},
        Malformed{"bad_processor", replaced(good_status(), "\"dsp\"", "\"gpu\"")},
        Malformed{"raw_control_byte_in_text",
                  replaced(good_status(), "Input/Output", "Input\x01Output")},
        Malformed{"bad_escape", replaced(good_status(), "Input/Output", "Input\\qOutput")},
        Malformed{"client_cert_without_subject",
                  replaced(good_status(), "\"client_cert\": null", "\"client_cert\": {}")},
        Malformed{"proxy_address_not_text",
                  replaced(good_status(), "\"address\": null", "\"address\": 3128")},
        Malformed{"proxy_not_object", replaced(good_status(),
                                               "\"proxy\": {\"address\": null, "
                                               "\"from\": null}",
                                               "\"proxy\": \"10.0.0.5:3128\"")},
        Malformed{"too_deep", std::string(100, '[') + std::string(100, ']')}),
    [](const auto &row) { return std::string(row.param.name); });

} // namespace
