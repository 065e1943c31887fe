// A client certificate renewed under a running agent: the new pair, when it
// is usable, is presented at the first attempt after the change; a pair that
// is not (a key of another certificate, a certificate out of its dates) is
// refused with one line, and the pair in use keeps linking. The real agent
// against a TLS peer on loopback that asks for a certificate from the test CA.
#include "agent_frames.h"
#include "agent_harness.h"
#include "link_checks.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;
using ventorelle::test::ClientCertMode;
using ventorelle::test::Pki;
using ventorelle::test::SyncPeer;
using ventorelle::test::SyncPeerOptions;
namespace pki_file = ventorelle::test::pki_file;

namespace {

using namespace ventorelle::e2e;

constexpr const char *kConnectionError = "CLIENT_CONNECTION_ERROR:";
constexpr const char *kEstablished = "NEW CONNECTION ESTABLISHED FROM CLIENT";
constexpr const char *kRenewed = "Client certificate renewed: CN=ventorelle-test-client";
constexpr const char *kAfresh =
    "The client certificate was renewed: the network context is made afresh to present it";
constexpr const char *kRefused =
    "The changed client certificate or key is refused, the pair in use stays: ";

struct Pair {
    std::string_view cert;
    std::string_view key;
};

struct RotationCase {
    const char *name;
    Pair start;   // the pair at start
    Pair renewed; // what the files then hold
    // The refusal's reason; nullptr: the pair is taken.
    const char *refusal;
    friend void PrintTo(const RotationCase &c, std::ostream *os) { *os << c.name; }
};

// The peer trusts only the test CA: the untrusted pair is the old one that
// the server no longer accepts.
const RotationCase kCases[] = {
    {"GoodNewPairAcceptedWhereTheOldWasRefused",
     {pki_file::kUntrustedClientCert, pki_file::kUntrustedClientKey},
     {pki_file::kClientCert, pki_file::kClientKey},
     nullptr},
    {"KeyOfAnotherCertificateIsRefused",
     {pki_file::kClientCert, pki_file::kClientKey},
     {pki_file::kClientCert, pki_file::kClientOtherKey},
     "client_key_file \"{id}/client.key\" does not belong to the certificate of "
     "client_cert_file"},
    {"ExpiredPairIsRefused",
     {pki_file::kClientCert, pki_file::kClientKey},
     {pki_file::kExpiredClientCert, pki_file::kExpiredClientKey},
     "client_cert_file \"{id}/client.pem\" has expired: it was valid from 2020-01-01 00:00:00 "
     "UTC to 2020-12-31 23:59:59 UTC"},
};

class IdentityRotationTest : public ::testing::TestWithParam<RotationCase> {
  protected:
    void SetUp() override {
        const fs::path profile = agent.root() / "device.profile";
        std::ofstream(profile) << "serial = " << kSerial
                               << "\nlog = " << (agent.root() / "tool.log").string() << "\n";
        agent.set_env("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH);
        agent.set_env("ZR5_SIM_PROFILE", profile.string());
        agent.set_env("SSL_CERT_FILE", Pki::shared().trust_bundle().string());
        fs::create_directory(id());
    }

    fs::path id() const { return agent.root() / "id"; }

    // Both files change at once, as with a secret mounted by an orchestrator:
    // client.pem and client.key are links into "data", a link to the folder
    // of the current pair, which a rename replaces. Two renames one after the
    // other would let a tick see a new key with the old certificate, a change
    // of its own.
    void put(const Pair &pair) {
        const std::string folder = "pair" + std::to_string(++pairs_);
        fs::create_directory(id() / folder);
        fs::copy_file(Pki::shared().file(pair.cert), id() / folder / "client.pem");
        fs::copy_file(Pki::shared().file(pair.key), id() / folder / "client.key");
        fs::create_symlink(folder, id() / "data.new");
        fs::rename(id() / "data.new", id() / "data");
        if (pairs_ == 1) {
            fs::create_symlink("data/client.pem", id() / "client.pem");
            fs::create_symlink("data/client.key", id() / "client.key");
        }
    }

    void start(std::uint16_t port) {
        agent.write_settings("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                             "sync_server_port = " +
                             std::to_string(port) + "\ndownload_port = 1\nclient_cert_file = " +
                             (id() / "client.pem").string() +
                             "\nclient_key_file = " + (id() / "client.key").string() + "\n");
        const auto r = agent.launch({"-d"});
        ASSERT_EQ(r.status, 0) << r.stderr;
    }

    std::string log() const { return agent.read("Ventorelle_Debug.log"); }

    bool log_has(const std::string &text, std::chrono::milliseconds timeout = 20s) const {
        return AgentHarness::eventually([&] { return log().find(text) != std::string::npos; },
                                        timeout);
    }

    std::string status_text() {
        const auto r = agent.launch({"--status"});
        return r.stdout;
    }

    AgentHarness agent;
    int pairs_ = 0;
};

TEST_P(IdentityRotationTest, NewPairAtTheFirstAttemptOrOldPairKept) {
    const RotationCase &c = GetParam();
    SyncPeerOptions options;
    options.tls.client_cert = ClientCertMode::kRequired;
    SyncPeer peer(options);
    put(c.start);
    ASSERT_NO_FATAL_FAILURE(start(peer.port()));

    if (c.refusal == nullptr) {
        // The old pair is refused in the TLS handshake, before any upgrade.
        ASSERT_TRUE(log_has(kConnectionError)) << log();
        EXPECT_FALSE(peer.wait_handshake(0ms));
        put(c.renewed);
        ASSERT_TRUE(log_has(kAfresh)) << log();
        const auto hs = peer.wait_handshake(20s);
        ASSERT_TRUE(hs) << log();
        EXPECT_EQ(hs->client_cert, "ventorelle-test-client");
        ASSERT_TRUE(peer.wait_connected(20s));
        ASSERT_TRUE(log_has(kEstablished)) << log();
        // Between the new context and the link, no attempt failed: the first
        // attempt after the change presented the new pair.
        const std::string text = log();
        const std::string after = text.substr(text.find(kAfresh));
        EXPECT_EQ(after.substr(0, after.find(kEstablished)).find(kConnectionError),
                  std::string::npos)
            << text;
        EXPECT_EQ(count(text, kRenewed), 1u) << text;
        EXPECT_NE(status_text().find("client cert:   CN=ventorelle-test-client, expires "),
                  std::string::npos);
        return;
    }

    ASSERT_TRUE(peer.wait_connected(20s)) << log();
    ASSERT_TRUE(peer.wait_frame(20s)); // the hello
    put(c.renewed);
    std::string refusal = c.refusal;
    refusal.replace(refusal.find("{id}"), 4, id().string());
    ASSERT_TRUE(log_has(kRefused + refusal)) << log();
    // A standing link stays up through the refusal, and a few ticks later the
    // same change has been refused once.
    EXPECT_FALSE(peer.wait_closed(3s));
    EXPECT_EQ(count(log(), kRefused), 1u) << log();
    EXPECT_EQ(count(log(), "E: " + std::string(kRefused)), 1u) << "an error line:\n" << log();
    // The pair in use still links: the server takes it again.
    EXPECT_TRUE(reconnects_with_hello(peer)) << log();
    EXPECT_EQ(count(log(), kRenewed), 0u) << log();
    EXPECT_NE(status_text().find("client cert:   CN=ventorelle-test-client, expires "),
              std::string::npos);
    EXPECT_EQ(log().find("PRIVATE KEY"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rotations, IdentityRotationTest, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
