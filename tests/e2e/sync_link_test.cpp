// The sync link itself, end to end: context creation, TLS in both
// directions, the upgrade request, the supervision tick's attempts and the
// log lines by which a user follows the link. The shipped binary runs with
// the simulated device tool against a TLS websocket peer on loopback.
#include "agent_frames.h"
#include "agent_harness.h"
#include "link_checks.h"
#include "tests/support/download_peer.h"
#include "tests/support/hex.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;
using ventorelle::test::ClientCertMode;
using ventorelle::test::DownloadPeer;
using ventorelle::test::Pki;
using ventorelle::test::ServerCert;
using ventorelle::test::SyncPeer;
using ventorelle::test::SyncPeerOptions;
using ventorelle::test::to_hex;
namespace pki_file = ventorelle::test::pki_file;

namespace {

using namespace ventorelle::e2e;

constexpr const char *kConnectionError = "CLIENT_CONNECTION_ERROR:";
constexpr const char *kTickAttempt = "Trying to connect Ventorelle client to server...";
constexpr const char *kEstablished = "NEW CONNECTION ESTABLISHED FROM CLIENT";
constexpr const char *kServerClosed = "Server was closed... ";
constexpr const char *kClosing = "Closing Ventorelle client";
constexpr const char *kDisconnecting = "Disconnecting Ventorelle client...";
constexpr const char *kHelloWritten = "LWS_CALLBACK_CLIENT_ANSWER: wrote 256 bytes";

// Whether the peer printed an event line starting with `word`; lines taken by
// earlier waits count too.
bool peer_saw(SyncPeer &peer, const std::string &word) {
    const auto &lines = peer.process().lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.starts_with(word + " "); });
}

SyncPeerOptions peer_options(ServerCert cert, ClientCertMode client = ClientCertMode::kNone) {
    SyncPeerOptions o;
    o.tls.cert = cert;
    o.tls.client_cert = client;
    return o;
}

class SyncLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path profile = agent.root() / "device.profile";
        std::ofstream(profile) << "serial = " << kSerial
                               << "\nlog = " << (agent.root() / "tool.log").string()
                               << "\ncapture = " << (agent.root() / "installed.bin").string()
                               << "\n";
        agent.set_env("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH);
        agent.set_env("ZR5_SIM_PROFILE", profile.string());
        agent.set_env("SSL_CERT_FILE", Pki::shared().trust_bundle().string());
    }

    // Settings for a sync peer on `port`; `extra` holds further lines.
    void use_port(std::uint16_t port, const std::string &extra = "",
                  std::uint16_t download_port = 1) {
        agent.write_settings("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                             "sync_server_port = " +
                             std::to_string(port) +
                             "\ndownload_port = " + std::to_string(download_port) + "\n" + extra);
    }

    static std::string client_identity(std::string_view key_file,
                                       std::string_view cert_file = pki_file::kClientCert) {
        const Pki &pki = Pki::shared();
        return "client_cert_file = " + pki.file(cert_file).string() +
               "\nclient_key_file = " + pki.file(key_file).string() + "\n";
    }

    pid_t start(const std::vector<std::string> &args = {"-d"}) {
        auto r = agent.launch(args);
        EXPECT_EQ(r.status, 0) << r.stderr;
        return agent.lock_pid().value_or(0);
    }

    std::string log() const { return agent.read("Ventorelle_Debug.log"); }

    bool log_count_reaches(const std::string &line, std::size_t n,
                           std::chrono::milliseconds timeout = 20s) const {
        return AgentHarness::eventually([&] { return count(log(), line) >= n; }, timeout);
    }

    std::optional<Bytes> ask(SyncPeer &peer, const Bytes &frame) {
        EXPECT_TRUE(peer.send_frame(frame));
        return peer.wait_frame(20s);
    }

    AgentHarness agent;
};

// An identity that the TLS library refuses (a key too weak for it; a key of
// another certificate no longer gets this far, the settings check refuses
// it) makes the sync context impossible to create: the daemon tries again
// after growing pauses (1 s, 2 s, ...), does no network work meanwhile, and
// stops when asked.
class ContextFailureTest : public SyncLinkTest, public ::testing::WithParamInterface<int> {};

TEST_P(ContextFailureTest, RetriedWithBackOffUntilStopped) {
    SyncPeer peer;
    use_port(peer.port(), client_identity(pki_file::kWeakClientKey, pki_file::kWeakClientCert));
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    // No tick ever runs in this state, so the line must reach the log by
    // itself.
    EXPECT_TRUE(log_count_reaches("lws init failed", 1, 10s))
        << "debug log while the daemon runs:\n"
        << log();
    const auto first = std::chrono::steady_clock::now();
    EXPECT_TRUE(log_count_reaches("lws init failed", 3, 10s)) << log();
    // The second attempt came after 1 s, the third 2 s later: no spin.
    EXPECT_GE(std::chrono::steady_clock::now() - first, 2500ms);
    EXPECT_LE(count(log(), "lws init failed"), 4u) << log();

    EXPECT_FALSE(peer.wait_handshake(1s));
    EXPECT_FALSE(peer_saw(peer, "CONNECTED"));
    EXPECT_TRUE(AgentHarness::running(pid));

    ASSERT_EQ(::kill(pid, GetParam()), 0);
    auto end = agent.wait_daemon_end(pid, 20s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ContextFailureTest, ::testing::Values(SIGINT, SIGUSR1),
                         [](const auto &p) { return p.param == SIGINT ? "SIGINT" : "SIGUSR1"; });

class RejectedServerCertTest : public SyncLinkTest,
                               public ::testing::WithParamInterface<ServerCert> {};

TEST_P(RejectedServerCertTest, NoLinkAndRetriedEveryTick) {
    SyncPeer peer(peer_options(GetParam()));
    use_port(peer.port());
    ASSERT_GT(start(), 0);

    ASSERT_TRUE(log_count_reaches(kConnectionError, 2)) << log();
    ASSERT_TRUE(log_count_reaches(kTickAttempt, 1)) << log();
    EXPECT_TRUE(AgentHarness::eventually([&] {
        return agent.read("Ventorelle_UserData.json") == user_data(true, false);
    })) << agent.read("Ventorelle_UserData.json");
    // TLS never got as far as the upgrade request.
    EXPECT_FALSE(peer_saw(peer, "HANDSHAKE"));
    EXPECT_FALSE(peer_saw(peer, "CONNECTED"));
    EXPECT_EQ(count(log(), kEstablished), 0u) << log();
}

INSTANTIATE_TEST_SUITE_P(ServerCerts, RejectedServerCertTest,
                         ::testing::Values(ServerCert::kSelfSigned, ServerCert::kUntrustedIssuer,
                                           ServerCert::kExpired, ServerCert::kOtherHost),
                         [](const auto &p) {
                             switch (p.param) {
                             case ServerCert::kSelfSigned:
                                 return "SelfSigned";
                             case ServerCert::kUntrustedIssuer:
                                 return "UntrustedIssuer";
                             case ServerCert::kExpired:
                                 return "Expired";
                             default:
                                 return "OtherHost";
                             }
                         });

TEST_F(SyncLinkTest, RequiredClientCertificateIsPresented) {
    SyncPeer peer(peer_options(ServerCert::kGood, ClientCertMode::kRequired));
    use_port(peer.port(), client_identity(pki_file::kClientKey));
    ASSERT_GT(start(), 0);

    auto hs = peer.wait_handshake(20s);
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->client_cert, "ventorelle-test-client");
    ASSERT_TRUE(peer.wait_connected(20s));
    auto hello = peer.wait_frame(20s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, hello_frame());
}

TEST_F(SyncLinkTest, WithoutClientCertificateARequiringServerIsNeverReached) {
    SyncPeer peer(peer_options(ServerCert::kGood, ClientCertMode::kRequired));
    use_port(peer.port());
    ASSERT_GT(start(), 0);

    ASSERT_TRUE(log_count_reaches(kConnectionError, 2)) << log();
    EXPECT_FALSE(peer_saw(peer, "HANDSHAKE"));
    EXPECT_FALSE(peer_saw(peer, "CONNECTED"));
    EXPECT_EQ(agent.read("Ventorelle_UserData.json"), user_data(true, false));
}

TEST_F(SyncLinkTest, UpgradeCarriesTheConfiguredPathAndSubprotocol) {
    SyncPeer peer; // accepts only its own subprotocol: refuses this one
    use_port(peer.port(), "sync_path = /sync/v1\nsync_protocol_name = other-proto\n");
    ASSERT_GT(start(), 0);

    auto hs = peer.wait_handshake(20s);
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->path, "/sync/v1");
    EXPECT_EQ(hs->protocol, "other-proto");
    EXPECT_EQ(hs->host, "localhost");
    ASSERT_TRUE(peer.wait_refused(20s));
    // The refusal is an ordinary failed attempt: the next tick tries again
    // with the same request.
    auto again = peer.wait_handshake(20s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, "/sync/v1");
    EXPECT_EQ(again->protocol, "other-proto");
    EXPECT_GE(count(log(), kConnectionError), 1u) << log();
    EXPECT_FALSE(peer_saw(peer, "CONNECTED"));
}

TEST_F(SyncLinkTest, DeviceKnownAtStartIsNamedOnceAndConnectedOnce) {
    SyncPeer peer;
    use_port(peer.port());
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_handshake(20s));
    ASSERT_TRUE(peer.wait_connected(20s));
    ASSERT_TRUE(peer.wait_frame(20s));

    // Two ticks and more: none of them may start a second attempt.
    EXPECT_FALSE(peer.wait_handshake(2500ms));
    const std::string l = log();
    EXPECT_EQ(count(l, "Connected zr5 with Serial number: 12525678 \n"), 1u) << l;
    EXPECT_EQ(count(l, kEstablished), 1u) << l;
    EXPECT_EQ(count(l, kTickAttempt), 0u) << l;
}

TEST_F(SyncLinkTest, ServerCloseIsLoggedBeforeTheReconnect) {
    SyncPeer peer;
    use_port(peer.port());
    ASSERT_GT(start({"-dmid"}), 0);
    ASSERT_TRUE(peer.wait_connected(20s));
    ASSERT_TRUE(peer.wait_frame(20s));

    ASSERT_TRUE(reconnects_with_hello(peer));

    std::string l;
    ASSERT_TRUE(AgentHarness::eventually([&] {
        l = log();
        return count(l, kHelloWritten) >= 2;
    })) << l;
    const auto first = l.find(kEstablished);
    const auto closed = l.find(kServerClosed, first);
    const auto closing = l.find(kClosing, closed);
    const auto second = l.find(kEstablished, closing);
    ASSERT_NE(first, std::string::npos) << l;
    ASSERT_NE(closed, std::string::npos) << l;
    ASSERT_NE(closing, std::string::npos) << l;
    ASSERT_NE(second, std::string::npos) << l;
    EXPECT_NE(l.find(kHelloWritten, second), std::string::npos) << l;
    // The close is reported once, then a tick reconnects in the same
    // context.
    EXPECT_EQ(count(l, kServerClosed), 1u) << l;
    EXPECT_EQ(count(l, kClosing), 1u) << l;
    const auto attempt = l.find(kTickAttempt, closing);
    EXPECT_LT(attempt, second) << l;
    EXPECT_EQ(count(l, "Context was generated correctly."), 1u) << l;
}

TEST_F(SyncLinkTest, StopWhileConnectedLogsTheCloseThenTheTeardown) {
    SyncPeer peer;
    use_port(peer.port());
    const pid_t pid = start({"-dmid"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(peer.wait_connected(20s));
    ASSERT_TRUE(peer.wait_frame(20s));
    ASSERT_TRUE(AgentHarness::eventually(
        [&] { return agent.read("Ventorelle_UserData.json") == user_data(true, true); }));
    ASSERT_EQ(count(log(), kServerClosed), 0u);

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    auto end = agent.wait_daemon_end(pid, 20s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exit_status, 0);

    const std::string l = log();
    const auto closed = l.find(kServerClosed);
    const auto closing = l.find(kClosing, closed);
    const auto disconnecting = l.find(kDisconnecting, closing);
    ASSERT_NE(closed, std::string::npos) << l;
    ASSERT_NE(closing, std::string::npos) << l;
    ASSERT_NE(disconnecting, std::string::npos) << l;
    // Each is reported once, and the teardown's line is the last of the
    // agent's own (the library's notices may follow).
    EXPECT_EQ(count(l, kServerClosed), 1u) << l;
    EXPECT_EQ(count(l, kClosing), 1u) << l;
    EXPECT_EQ(l.find(" U: ", disconnecting), std::string::npos) << l;
    EXPECT_EQ(l.find(" E: ", disconnecting), std::string::npos) << l;
}

TEST_F(SyncLinkTest, UnreachableServerCostsOneAttemptAndOneErrorPerTick) {
    use_port(unused_loopback_port());
    ASSERT_GT(start(), 0);

    // Sampled until several ticks have passed: the two counts never drift
    // apart (the first attempt, made at protocol init, is logged otherwise).
    std::size_t worst = 0;
    std::string l;
    const bool enough = AgentHarness::eventually(
        [&] {
            l = log();
            const std::size_t errors = count(l, kConnectionError);
            const std::size_t attempts = count(l, kTickAttempt);
            worst = std::max(worst, errors > attempts ? errors - attempts : attempts - errors);
            return attempts >= 4;
        },
        // Failed attempts back off: the fourth comes up to 1 + 2 + 4 + 8 s
        // and a tick each after the first.
        45s);
    ASSERT_TRUE(enough) << l;
    EXPECT_LE(worst, 1u) << l;
    EXPECT_GE(count(l, kConnectionError), 4u) << l;
}

TEST_F(SyncLinkTest, SupervisionResumesRightAfterASuccessfulUpdate) {
    SyncPeer peer;
    DownloadPeer download;
    const Bytes firmware(4000, 0x5A);
    download.set_file("mcu", 260, firmware);
    use_port(peer.port(), "", download.port());
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_connected(20s));
    ASSERT_TRUE(peer.wait_frame(20s));

    auto reply = ask(peer, server_frame(3, 1));
    ASSERT_TRUE(reply);
    ASSERT_EQ(to_hex(*reply), to_hex(agent_frame(3, 2, text("DOWNLOAD_OK"))));
    // Let a tick of the updating mode pass, so that the long period is armed.
    std::this_thread::sleep_for(1500ms);
    reply = ask(peer, server_frame(3, 6));
    ASSERT_TRUE(reply);
    ASSERT_EQ(to_hex(*reply), to_hex(agent_frame(3, 2, text("SUCCESS"))));

    // Back on the one-second period: a closed link is re-established after
    // its draw (below 5 s), not at the end of a ten-minute one.
    ASSERT_TRUE(reconnects_with_hello(peer));
}

} // namespace
