// The HTTPS download peer, checked with a plain OpenSSL client that trusts
// the test CA through SSL_CERT_FILE, as the agent does.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <ostream>
#include <string_view>
#include <vector>

#include "tests/support/download_peer.h"
#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_client.h"

namespace ventorelle::test {
namespace {

using namespace std::chrono_literals;

constexpr const char *kMcuTarget = "/api-download/?pass=m4927&type=mcu&id=239";

// Test bytes that do not repeat every 256: i / 251 shifts each stretch, so byte 0 is 0 while byte
// 256 is (1792 + 1) mod 256 = 1. A dropped or misplaced piece then shows when bodies are compared.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

// Holds what the tests here share: the test PKI, and SSL_CERT_FILE pointing at its trust bundle.
// Both are set up before a test body runs, so a TlsClient built there finds the variable in place.
class DownloadPeerTest : public testing::Test {
  protected:
    TlsClientOptions client_for(const DownloadPeer &peer) {
        TlsClientOptions options;
        options.port = peer.port();
        return options;
    }

    const Pki &pki_ = Pki::shared();
    // Must stay below pki_: members are initialised in declaration order and this one reads it.
    ScopedEnv trust_{"SSL_CERT_FILE", pki_.trust_bundle().string()};
};

class DownloadBodySizeTest : public DownloadPeerTest,
                             public testing::WithParamInterface<std::size_t> {};

// Checks one transfer from both sides: what the client received, and what the peer logged as asked
// for and sent. A size of 0 still has to give status 200 and a content-length of "0".
TEST_P(DownloadBodySizeTest, ServesTheWholeFileWithItsLength) {
    DownloadPeer peer;
    std::vector<std::uint8_t> body = pattern(GetParam());
    peer.set_file("mcu", 239, body);
    TlsClient client(client_for(peer));
    ASSERT_TRUE(client.ok()) << client.error();
    std::optional<HttpResponse> response = http_get(client, kMcuTarget);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers["content-length"], std::to_string(body.size()));
    EXPECT_TRUE(response->body == body);
    EXPECT_EQ(peer.wait_request(), std::string("GET ") + kMcuTarget + " HTTP/1.1");
    std::optional<DownloadSent> sent = peer.wait_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->body_bytes, static_cast<long>(body.size()));
    EXPECT_EQ(peer.request_lines(),
              std::vector<std::string>{std::string("GET ") + kMcuTarget + " HTTP/1.1"});
}

INSTANTIATE_TEST_SUITE_P(Sizes, DownloadBodySizeTest,
                         testing::Values(0, 1, 1024, 1000001, 1000002));

// Reaches a 404 in two ways: by asking for something that was not stored, and by status mode,
// which hides a file that is stored.
TEST_F(DownloadPeerTest, AnswersMissingFilesAndStatusModeWith404AndABody) {
    DownloadPeer peer;
    peer.set_file("mcu", 239, pattern(10));
    for (const char *target : {"/api-download/?pass=m4927&type=dsp&id=239", "/elsewhere"}) {
        TlsClient client(client_for(peer));
        std::optional<HttpResponse> response = http_get(client, target);
        ASSERT_TRUE(response) << target;
        EXPECT_EQ(response->status, 404) << target;
        EXPECT_FALSE(response->body.empty()) << target;
    }
    ASSERT_TRUE(peer.serve_status(404));
    TlsClient client(client_for(peer));
    std::optional<HttpResponse> response = http_get(client, kMcuTarget);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->headers["content-length"], std::to_string(response->body.size()));
    EXPECT_FALSE(response->body.empty());
    // Back to files: the same request now gets the file.
    ASSERT_TRUE(peer.serve_files());
    TlsClient again(client_for(peer));
    std::optional<HttpResponse> file = http_get(again, kMcuTarget);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    // Two missing targets, one request in status mode and one after the return to files make 4.
    EXPECT_EQ(peer.request_lines().size(), 4u);
}

TEST_F(DownloadPeerTest, CutModePromisesTheWholeFileButClosesEarly) {
    DownloadPeer peer;
    peer.set_file("mcu", 239, pattern(1024));
    // The mode is set and confirmed before the client connects, so the request cannot overtake it.
    ASSERT_TRUE(peer.serve_cut(100));
    TlsClient client(client_for(peer));
    std::optional<HttpResponse> response = http_get(client, kMcuTarget);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers["content-length"], "1024");
    // The header promises 1024 bytes but just the first 100 arrive. pattern(100) equals the start
    // of pattern(1024), as each byte depends on its index alone.
    EXPECT_TRUE(response->body == pattern(100));
}

// The other ways a body may end: chunked (whole or cut in mid-chunk) and
// ended by the close alone (whole or cut). The raw bytes show the framing.
struct FramingCase {
    const char *name;
    // Plain function pointers; the lambdas in the table convert to them because they capture
    // nothing.
    bool (*serve)(DownloadPeer &peer);
    const char *transfer_encoding; // expected header, "" for none
    std::vector<std::uint8_t> (*raw)(const std::vector<std::uint8_t> &file);
    friend void PrintTo(const FramingCase &c, std::ostream *os) { *os << c.name; }
};

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Takes the half-open range [from, to), so slice(f, 0, 1000) and slice(f, 1000, 2000) meet without
// overlap; to must not exceed the size of v.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t> &v, std::size_t from,
                                std::size_t to) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from),
            v.begin() + static_cast<std::ptrdiff_t>(to)};
}

const FramingCase kFramingCases[] = {
    {"chunked_in_pieces_of_1000", [](DownloadPeer &p) { return p.serve_chunked(1000); }, "chunked",
     [](const std::vector<std::uint8_t> &f) {
         // Chunk sizes are in hex: 3e8 is 1000 and 1f4 is 500, so 2500 bytes go out as 1000 + 1000
         // + 500. The chunk of size 0 ends the body.
         return joined({bytes_of("3e8\r\n"), slice(f, 0, 1000), bytes_of("\r\n3e8\r\n"),
                        slice(f, 1000, 2000), bytes_of("\r\n1f4\r\n"), slice(f, 2000, 2500),
                        bytes_of("\r\n0\r\n\r\n")});
     }},
    {"chunked_cut_in_mid_chunk", [](DownloadPeer &p) { return p.serve_chunked_cut(1500); },
     "chunked",
     [](const std::vector<std::uint8_t> &f) {
         // The chunk header announces 9c4, which is 2500 bytes, but only 1500 follow, and neither
         // the closing CRLF nor the 0 chunk comes.
         return joined({bytes_of("9c4\r\n"), slice(f, 0, 1500)});
     }},
    {"close_delimited", [](DownloadPeer &p) { return p.serve_close_delimited(); }, "",
     [](const std::vector<std::uint8_t> &f) { return f; }},
    {"close_delimited_cut", [](DownloadPeer &p) { return p.serve_close_delimited_cut(100); }, "",
     [](const std::vector<std::uint8_t> &f) { return slice(f, 0, 100); }},
};

class DownloadFramingTest : public DownloadPeerTest,
                            public testing::WithParamInterface<FramingCase> {};

TEST_P(DownloadFramingTest, BodyEndsAsTheModeSays) {
    const FramingCase &c = GetParam();
    DownloadPeer peer;
    // The table relies on this size: its chunk headers and slice ends are written for 2500 bytes.
    const std::vector<std::uint8_t> file = pattern(2500);
    peer.set_file("mcu", 239, file);
    ASSERT_TRUE(c.serve(peer));
    TlsClient client(client_for(peer));
    std::optional<HttpResponse> response = http_get(client, kMcuTarget);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers.count("content-length"), 0u);
    EXPECT_EQ(response->headers["transfer-encoding"], c.transfer_encoding);
    EXPECT_TRUE(response->body == c.raw(file)) << response->body.size() << " bytes";
    // Expected of the cut cases too: the close looks the same there, so only the bytes tell a cut
    // body from a whole one.
    EXPECT_TRUE(response->clean_close);
}

// The result becomes part of the test's name, where gtest takes only letters, digits and
// underscores, and it must differ for each case.
INSTANTIATE_TEST_SUITE_P(Modes, DownloadFramingTest, testing::ValuesIn(kFramingCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(DownloadPeerTest, SlowModeSendsTheBodyInSmallPieces) {
    DownloadPeer peer;
    std::vector<std::uint8_t> body = pattern(1000);
    peer.set_file("dsp", 260, body);
    ASSERT_TRUE(peer.serve_slow(100, 20ms));
    TlsClient client(client_for(peer));
    std::optional<HttpResponse> response =
        http_get(client, "/api-download/?pass=m4927&type=dsp&id=260");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body == body);
    // Each piece is its own TLS record, and one read returns at most one.
    EXPECT_LE(response->largest_read, 100u);
    // 1000 bytes at no more than 100 a read take at least 10 reads.
    EXPECT_GE(response->reads, 10u);
}

TEST_F(DownloadPeerTest, WrongPassGets403WhenAPassIsSet) {
    DownloadPeerOptions options;
    options.pass = "m4927";
    DownloadPeer peer(options);
    peer.set_file("mcu", 239, pattern(4));
    TlsClient wrong(client_for(peer));
    // Only pass differs from kMcuTarget, so the 403 is down to it; the second request shows that
    // the file is there.
    std::optional<HttpResponse> refused = http_get(wrong, "/api-download/?pass=x&type=mcu&id=239");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    TlsClient right(client_for(peer));
    std::optional<HttpResponse> served = http_get(right, kMcuTarget);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
}

// With a required client certificate only the test CA's client identity is
// served.
struct ClientCertCase {
    const char *name;
    // Names handed to Pki::file; both are empty for the client that shows no certificate.
    std::string_view cert;
    std::string_view key;
    bool served;

    // Names the case in test listings instead of dumping its bytes.
    friend void PrintTo(const ClientCertCase &c, std::ostream *os) { *os << c.name; }
};

class DownloadClientCertTest : public DownloadPeerTest,
                               public testing::WithParamInterface<ClientCertCase> {};

TEST_P(DownloadClientCertTest, RequiredClientCertificate) {
    const ClientCertCase &c = GetParam();
    DownloadPeerOptions options;
    options.tls.client_cert = ClientCertMode::kRequired;
    DownloadPeer peer(options);
    peer.set_file("mcu", 239, pattern(16));
    TlsClientOptions client_options = client_for(peer);
    if (!c.cert.empty()) {
        client_options.cert = pki_.file(c.cert);
        client_options.key = pki_.file(c.key);
    }
    TlsClient client(client_options);
    std::optional<HttpResponse> response;
    // In TLS 1.3 a client can finish its handshake before the server has judged its certificate,
    // so ok() may be true for a client about to be refused. The verdict therefore rests on the
    // response.
    if (client.ok()) {
        response = http_get(client, kMcuTarget);
    }
    if (c.served) {
        ASSERT_TRUE(response) << client.error();
        EXPECT_EQ(response->status, 200);
        // Matched as a prefix; it shows that the peer saw the client's identity, not merely that
        // it let the connection through.
        EXPECT_TRUE(
            peer.process().wait_line("TLS 1 sni=localhost client_cert=ventorelle-test-client"));
    } else {
        EXPECT_FALSE(response.has_value());
        // The refusal has to show on the peer's side as well: it reports a TLS error and has no
        // request on record.
        EXPECT_TRUE(peer.wait_tls_error());
        EXPECT_TRUE(peer.request_lines().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Identities, DownloadClientCertTest,
                         testing::Values(ClientCertCase{"TestCaClient", pki_file::kClientCert,
                                                        pki_file::kClientKey, true},
                                         ClientCertCase{"NoClientCert", "", "", false},
                                         ClientCertCase{"UntrustedClient",
                                                        pki_file::kUntrustedClientCert,
                                                        pki_file::kUntrustedClientKey, false}),
                         [](const auto &p) { return std::string(p.param.name); });

// Each bad server certificate fails a verifying client, for its own reason.
struct BadCertCase {
    const char *name;
    ServerCert cert;
    // The exact X509_V_ERR code, so that a certificate failing for some other reason does not
    // pass.
    long verify_error;

    // Names the case in test listings instead of dumping its bytes.
    friend void PrintTo(const BadCertCase &c, std::ostream *os) { *os << c.name; }
};

class DownloadBadServerCertTest : public DownloadPeerTest,
                                  public testing::WithParamInterface<BadCertCase> {};

// No file is stored and no request sent, as the connection has to fail before HTTP starts.
TEST_P(DownloadBadServerCertTest, VerifyingClientRejectsIt) {
    DownloadPeerOptions options;
    options.tls.cert = GetParam().cert;
    DownloadPeer peer(options);
    TlsClient client(client_for(peer));
    EXPECT_FALSE(client.ok());
    EXPECT_EQ(client.verify_result(), GetParam().verify_error) << client.error();
}

INSTANTIATE_TEST_SUITE_P(
    BadCerts, DownloadBadServerCertTest,
    testing::Values(BadCertCase{"SelfSigned", ServerCert::kSelfSigned,
                                X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
                    BadCertCase{"UntrustedIssuer", ServerCert::kUntrustedIssuer,
                                X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
                    BadCertCase{"Expired", ServerCert::kExpired, X509_V_ERR_CERT_HAS_EXPIRED},
                    BadCertCase{"OtherHost", ServerCert::kOtherHost, X509_V_ERR_HOSTNAME_MISMATCH}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(DownloadPeerTest, GoodCertificateVerifiesOnEveryLoopbackAddress) {
    DownloadPeer peer;
    peer.set_file("mcu", 239, pattern(3));
    std::vector<std::string> addresses{"127.0.0.1"};
    // lines() keeps lines that earlier waits have taken, so the peer's start-up output can still
    // be searched here.
    for (const std::string &line : peer.process().lines()) {
        // The space after ::1 keeps longer addresses such as ::10 from matching.
        if (line.starts_with("LISTENING ::1 ")) {
            addresses.push_back("::1");
        }
    }
    for (const std::string &address : addresses) {
        TlsClientOptions options = client_for(peer);
        options.address = address;
        TlsClient client(options);
        ASSERT_TRUE(client.ok()) << address << ": " << client.error();
        EXPECT_EQ(client.verify_result(), X509_V_OK);
        std::optional<HttpResponse> response = http_get(client, kMcuTarget);
        ASSERT_TRUE(response) << address;
        EXPECT_EQ(response->status, 200) << address;
    }
    if (addresses.size() == 1) {
        GTEST_SKIP() << "no ::1 on this machine; checked 127.0.0.1 only";
    }
}

} // namespace
} // namespace ventorelle::test
