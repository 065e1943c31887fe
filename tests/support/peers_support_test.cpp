// The support pieces under the peers: child processes, temp folders, the PKI,
// and the peers' bounded lifetime.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <ostream>

#include "tests/support/peer_launch.h"
#include "tests/support/peer_process.h"
#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"

namespace ventorelle::test {
namespace {

using namespace std::chrono_literals;

TEST(TempDirTest, RemovesItsContentsAtTheEnd) {
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        std::filesystem::create_directories(dir / "a/b");
        write_text(dir / "a/b/file", "x");
        ASSERT_TRUE(std::filesystem::is_directory(kept));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(PeerProcessTest, WaitTakesTheEarliestMatchingLineAndKeepsTheOthers) {
    PeerProcess child({"/bin/sh", "-c", "echo 'x 1'; echo y; echo 'x 2'; echo z"});
    EXPECT_EQ(child.wait_line("y"), "y");
    EXPECT_EQ(child.wait_line("x"), "x 1");
    EXPECT_EQ(child.wait_line("x"), "x 2");
    // Taken lines are not returned again; the end of stdout ends the wait.
    EXPECT_EQ(child.wait_line("x", 5s), std::nullopt);
    EXPECT_EQ(child.wait_line("z"), "z");
    EXPECT_EQ(child.lines(), (std::vector<std::string>{"x 1", "y", "x 2", "z"}));
}

TEST(PeerProcessTest, SendsLinesAndPassesEnvironment) {
    PeerProcess child({"/bin/sh", "-c", "echo \"env $PEER_TEST_VALUE\"; read l; echo \"got $l\""},
                      {{"PEER_TEST_VALUE", "v1"}});
    EXPECT_EQ(child.wait_line("env"), "env v1");
    ASSERT_TRUE(child.send_line("hello there"));
    EXPECT_EQ(child.wait_line("got"), "got hello there");
    std::optional<int> status = child.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
}

TEST(PeerProcessTest, WaitForAMissingLineTimesOut) {
    PeerProcess child({"/bin/sh", "-c", "echo ready; exec cat >/dev/null"});
    ASSERT_EQ(child.wait_line("ready"), "ready");
    EXPECT_EQ(child.wait_line("never", 50ms), std::nullopt);
}

TEST(PeerProcessTest, StartFailureThrows) {
    EXPECT_THROW(PeerProcess({"/nonexistent/program"}), std::system_error);
}

// stop() escalates: end of stdin, then SIGTERM, then SIGKILL.
struct StopCase {
    const char *name;
    const char *script;
    bool exited; // else killed by `signal`
    int code_or_signal;

    // Names the case in test listings instead of dumping its bytes.
    friend void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }
};

class PeerProcessStopTest : public testing::TestWithParam<StopCase> {};

TEST_P(PeerProcessStopTest, EndsTheChild) {
    const StopCase &c = GetParam();
    PeerProcess child({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(child.wait_line("armed"));
    int status = child.stop(300ms);
    if (c.exited) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code_or_signal);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.code_or_signal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Escalation, PeerProcessStopTest,
    testing::Values(StopCase{"StdinClosed", "echo armed; cat >/dev/null; exit 3", true, 3},
                    StopCase{"Sigterm", "echo armed; exec sleep 100", false, SIGTERM},
                    StopCase{"Sigkill", "trap '' TERM; echo armed; exec sleep 100", false,
                             SIGKILL}),
    [](const auto &p) { return std::string(p.param.name); });

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> load_cert(const std::filesystem::path &path) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "r"), &std::fclose);
    return {f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr, {}};
}

std::unique_ptr<EVP_PKEY, PkeyFree> load_key(const std::filesystem::path &path) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "r"), &std::fclose);
    return {f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr, {}};
}

TEST(PkiTest, ClientKeysAreUnencryptedPkcs8AndOnlyOneMatches) {
    const Pki &pki = Pki::shared();
    EXPECT_TRUE(pki.client_key_pem().starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pki.client_other_key_pem().starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pki.client_cert_pem().starts_with("-----BEGIN CERTIFICATE-----\n"));
    auto cert = load_cert(pki.client().cert);
    auto key = load_key(pki.client().key);
    auto other = load_key(pki.file(pki_file::kClientOtherKey));
    ASSERT_TRUE(cert && key && other);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_check_private_key(cert.get(), other.get()), 0);
}

TEST(PkiTest, ServerCertificateNamesLocalhostAndBothLoopbackAddresses) {
    auto good = load_cert(Pki::shared().server().cert);
    auto other = load_cert(Pki::shared().server(ServerCert::kOtherHost).cert);
    ASSERT_TRUE(good && other);
    EXPECT_EQ(X509_check_host(good.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(good.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(good.get(), "::1", 0), 1);
    EXPECT_EQ(X509_check_host(other.get(), "localhost", 0, 0, nullptr), 0);
}

// Each peer ends by itself: a test that dies or forgets one leaves nothing.
struct LifetimeCase {
    const char *name;
    bool sync_peer;
    int how; // 0: lifetime over, 1: stdin closed, 2: SIGTERM
    const char *bye;

    // Names the case in test listings instead of dumping its bytes.
    friend void PrintTo(const LifetimeCase &c, std::ostream *os) { *os << c.name; }
};

class PeerLifetimeTest : public testing::TestWithParam<LifetimeCase> {};

TEST_P(PeerLifetimeTest, PeerEndsByItself) {
    const LifetimeCase &c = GetParam();
    PeerTls tls;
    tls.lifetime = c.how == 0 ? 1s : 300s;
    TempDir root;
    std::uint16_t port = 0;
    std::unique_ptr<PeerProcess> peer =
        c.sync_peer ? start_peer(sync_peer_script(), tls, Pki::shared(), {}, port)
                    : start_peer(download_peer_script(), tls, Pki::shared(),
                                 {"--root", root.path().string()}, port);
    if (c.how == 1) {
        peer->close_stdin();
    } else if (c.how == 2) {
        ::kill(peer->pid(), SIGTERM);
    }
    EXPECT_EQ(peer->wait_line("BYE"), std::string("BYE ") + c.bye);
    std::optional<int> status = peer->wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

INSTANTIATE_TEST_SUITE_P(BothPeers, PeerLifetimeTest,
                         testing::Values(LifetimeCase{"SyncLifetime", true, 0, "lifetime"},
                                         LifetimeCase{"SyncStdinClosed", true, 1, "stdin-closed"},
                                         LifetimeCase{"SyncSigterm", true, 2, "sigterm"},
                                         LifetimeCase{"DownloadLifetime", false, 0, "lifetime"},
                                         LifetimeCase{"DownloadStdinClosed", false, 1,
                                                      "stdin-closed"},
                                         LifetimeCase{"DownloadSigterm", false, 2, "sigterm"}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace ventorelle::test
