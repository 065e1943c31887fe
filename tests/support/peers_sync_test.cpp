// The TLS websocket sync peer, checked with a raw websocket client over
// OpenSSL that sees every frame on the wire.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace ventorelle::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSubprotocol = "lws-mv-zr5-comm";
constexpr std::uint8_t kBinary = 2;
constexpr std::uint8_t kContinuation = 0;
constexpr std::uint8_t kClose = 8;

std::vector<std::uint8_t> message(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    }
    return bytes;
}

class SyncPeerTest : public testing::Test {
  protected:
    TlsClientOptions client_for(const SyncPeer &peer) {
        TlsClientOptions options;
        options.port = peer.port();
        return options;
    }

    const Pki &pki_ = Pki::shared();
    ScopedEnv trust_{"SSL_CERT_FILE", pki_.trust_bundle().string()};
};

TEST_F(SyncPeerTest, ExchangesMessagesAndClosesNormally) {
    SyncPeer peer;
    EXPECT_FALSE(peer.send_frame(message(256, 0))) << "no connection yet";

    WsClient client(client_for(peer), kSubprotocol);
    ASSERT_TRUE(client.ok()) << client.status() << " " << client.tls().error();
    EXPECT_EQ(client.accepted_protocol(), kSubprotocol);
    std::optional<SyncHandshake> handshake = peer.wait_handshake();
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->protocol, kSubprotocol);
    EXPECT_EQ(handshake->path, "/");
    EXPECT_EQ(handshake->sni, "localhost");
    EXPECT_EQ(peer.wait_connected(), 1);

    // Received byte for byte.
    std::vector<std::uint8_t> hello = message(256, 1);
    ASSERT_TRUE(client.send_binary(hello));
    EXPECT_EQ(peer.wait_frame(), hello);

    // Messages of any length go out as one binary frame each.
    for (std::size_t size : {255u, 256u, 257u}) {
        std::vector<std::uint8_t> sent = message(size, 2);
        ASSERT_TRUE(peer.send_frame(sent));
        std::optional<WsFrame> frame = client.read_frame(10s);
        ASSERT_TRUE(frame) << size;
        EXPECT_TRUE(frame->fin);
        EXPECT_EQ(frame->opcode, kBinary);
        EXPECT_EQ(frame->payload, sent);
    }

    // A split message arrives as exactly k frames that join to the original.
    std::vector<std::uint8_t> split = message(256, 3);
    ASSERT_TRUE(peer.send_split(3, split));
    std::vector<std::uint8_t> joined;
    for (int i = 0; i < 3; ++i) {
        std::optional<WsFrame> frame = client.read_frame(10s);
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->opcode, i == 0 ? kBinary : kContinuation) << i;
        EXPECT_EQ(frame->fin, i == 2) << i;
        EXPECT_FALSE(frame->payload.empty()) << i;
        joined.insert(joined.end(), frame->payload.begin(), frame->payload.end());
    }
    EXPECT_EQ(joined, split);

    ASSERT_TRUE(peer.close());
    std::optional<WsFrame> close = client.read_frame(10s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kClose);
    EXPECT_EQ(close_code(*close), 1000);
    ASSERT_TRUE(client.send_close(1000));
    client.tls().close();
    std::optional<SyncClosed> closed = peer.wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->connection, 1);
    EXPECT_EQ(closed->code, 1000);
}

TEST_F(SyncPeerTest, DropEndsTheConnectionWithoutACloseFrame) {
    SyncPeer peer;
    WsClient client(client_for(peer), kSubprotocol);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(peer.wait_connected());
    ASSERT_TRUE(peer.drop());
    EXPECT_EQ(client.read_frame(10s), std::nullopt);
    std::optional<SyncClosed> closed = peer.wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1006);
}

class SyncSubprotocolTest : public SyncPeerTest,
                            public testing::WithParamInterface<std::string_view> {};

TEST_P(SyncSubprotocolTest, RefusesAnUpgradeWithoutTheSubprotocol) {
    SyncPeer peer;
    WsClient client(client_for(peer), GetParam());
    EXPECT_EQ(client.status(), 400);
    EXPECT_EQ(peer.wait_refused(), 1);
    EXPECT_EQ(peer.wait_connected(100ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Offers, SyncSubprotocolTest,
                         testing::Values(std::string_view(), std::string_view("other-proto")));

TEST_F(SyncPeerTest, RefuseModeAnswers403UntilSwitchedOff) {
    SyncPeer peer;
    ASSERT_TRUE(peer.refuse(true));
    WsClient refused(client_for(peer), kSubprotocol);
    EXPECT_EQ(refused.status(), 403);
    EXPECT_EQ(peer.wait_refused(), 1);
    ASSERT_TRUE(peer.refuse(false));
    WsClient accepted(client_for(peer), kSubprotocol);
    EXPECT_EQ(accepted.status(), 101);
    EXPECT_EQ(peer.wait_connected(), 2);
}

TEST_F(SyncPeerTest, StallModeCompletesTlsButNeverAnswersTheUpgrade) {
    SyncPeer peer;
    ASSERT_TRUE(peer.stall(true));
    TlsClient client(client_for(peer));
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client.write_all("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Protocol: lws-mv-zr5-comm\r\n\r\n"));
    ASSERT_EQ(peer.wait_stalled(), 1);
    // The peer has decided; nothing comes however long one waits.
    EXPECT_EQ(client.read_some(300ms), std::nullopt);
    EXPECT_TRUE(client.ok()) << client.error();
}

TEST_F(SyncPeerTest, RequiredClientCertificateAdmitsOnlyTheTestClient) {
    SyncPeerOptions options;
    options.tls.client_cert = ClientCertMode::kRequired;
    SyncPeer peer(options);

    TlsClientOptions anonymous = client_for(peer);
    WsClient refused(anonymous, kSubprotocol);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.status(), 0);

    TlsClientOptions identified = client_for(peer);
    identified.cert = pki_.client().cert;
    identified.key = pki_.client().key;
    WsClient client(identified, kSubprotocol);
    ASSERT_TRUE(client.ok()) << client.status() << " " << client.tls().error();
    std::optional<SyncHandshake> handshake = peer.wait_handshake();
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->client_cert, "ventorelle-test-client");
}

} // namespace
} // namespace ventorelle::test
