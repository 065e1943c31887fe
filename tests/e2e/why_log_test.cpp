// The default log answers "why is the link not up": each cause produced for
// real against loopback peers, written once while it repeats, the lines of a
// link that comes up and goes down, and the journal's priority prefix.
#include "agent_frames.h"
#include "agent_harness.h"
#include "foreground_agent.h"
#include "tests/support/peer_process.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;
using ventorelle::test::PeerProcess;
using ventorelle::test::Pki;
using ventorelle::test::ServerCert;
using ventorelle::test::SyncPeer;
using ventorelle::test::SyncPeerOptions;
namespace pki_file = ventorelle::test::pki_file;

namespace {

using namespace ventorelle::e2e;

// The .invalid top-level domain is reserved and never resolves in the public DNS. The same
// constant goes into the settings and into the expected message, so the two cannot drift apart.
constexpr const char *kUnresolvable = "sync-server.invalid";

// A name server on 127.0.0.1:53 that answers every question "no such name"
// and counts the questions; the test's mount namespace points the resolver
// at it, so a lookup never leaves loopback. It stops with the object or
// after a minute.
class NxdomainServer {
  public:
    // A failure is kept in why_not_ instead of being thrown, and no thread is started then, so the
    // caller must look at why_not() before relying on the server. Port 53 is a privileged port, so
    // an ordinary user normally ends up here with a reason to skip the test.
    NxdomainServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // If socket() fails, bind() is not tried, so errno still belongs to whichever call failed
        // first.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            why_not_ = std::string("cannot listen on 127.0.0.1:53: ") + std::strerror(errno);
            return;
        }
        // The thread starts last, once fd_ is bound, because serve() polls it without checking it.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, the join waits for it (normally no longer than
    // one 100 ms poll), and only then is the socket closed. Closing first would let the thread
    // poll a descriptor number that may already belong to something else. After a failed bind
    // there is no thread, but the socket is still closed.
    ~NxdomainServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    NxdomainServer(const NxdomainServer &) = delete;
    NxdomainServer &operator=(const NxdomainServer &) = delete;

    // Empty when the server is listening.
    const std::string &why_not() const { return why_not_; }
    int questions() const { return questions_; }

  private:
    void serve() {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
            // The short poll is what lets the loop notice stop_ and the one-minute limit although
            // no question arrives. A timeout and a poll error both just go round again.
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            // 512 bytes is the classic limit for DNS over UDP; recvfrom cuts off anything longer.
            std::array<unsigned char, 512> q{};
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            // A DNS header is 12 bytes. This drops shorter datagrams and also the -1 of a failed
            // receive, so the header bytes changed below were really received.
            if (n < 12) {
                continue;
            }
            // Counted before the answer goes out, so an agent that has its answer has already been
            // counted.
            ++questions_;
            // The question back, marked as an answer (QR, RA) with NXDOMAIN
            // and no records.
            q[2] = static_cast<unsigned char>(q[2] | 0x80);
            // 0x83 is the RA bit 0x80 plus response code 3, NXDOMAIN. The transaction id in bytes
            // 0 and 1 stays as received, since the resolver matches the answer to its question by
            // it.
            q[3] = 0x83;
            // Bytes 6 to 11 are the answer, authority and additional record counts. The question
            // count in bytes 4 and 5 is kept, because the question itself is sent back.
            std::fill(q.begin() + 6, q.begin() + 12, 0);
            ::sendto(fd_, q.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    int fd_ = -1;
    std::string why_not_;
    // The stop flag and the counter are shared between the test's thread and the serving thread,
    // hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> questions_{0};
    std::thread thread_;
};

// /etc/resolv.conf replaced, in this test program's own mount namespace, by
// one that names only the loopback name server; put back on destruction.
class LoopbackResolver {
  public:
    // The temporary stream is closed at the end of its statement, so the file is complete before
    // it is mounted. One attempt with a one-second timeout keeps a lookup short even if no answer
    // comes. As with the name server, a failure is left in why_not() for the caller to check.
    explicit LoopbackResolver(const fs::path &folder) {
        const fs::path conf = folder / "resolv.conf";
        std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
        // A bind mount covers the existing file without changing it, so undoing it is a plain
        // unmount. It needs mount privileges.
        if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            why_not_ = std::string("cannot bind-mount /etc/resolv.conf: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    // Unmounts only what this object mounted; after a failed mount the path still shows the
    // system's own file. MNT_DETACH lets the unmount succeed even while a process still has the
    // file open.
    ~LoopbackResolver() {
        if (mounted_) {
            ::umount2("/etc/resolv.conf", MNT_DETACH);
        }
    }
    LoopbackResolver(const LoopbackResolver &) = delete;
    LoopbackResolver &operator=(const LoopbackResolver &) = delete;
    const std::string &why_not() const { return why_not_; }

  private:
    std::string why_not_;
    bool mounted_ = false;
};

// A TLS server that asks for a client certificate from the test CA and
// refuses any other with the alert the TLS library sends (the sync peer's
// TLS stack closes without one); TLS 1.2 or 1.3 only. It ends by itself
// after a minute, or with the object.
class RefusingTlsServer {
  public:
    // The shell only redirects standard error and then execs its arguments; the second "sh" fills
    // $0, so "$@" begins at timeout. Accepting on port 0 lets the system pick a free port, which
    // is read back from the ACCEPT line. -Verify with a capital V makes the client certificate
    // mandatory, and -verify_return_error turns a failed check into a refused handshake instead of
    // a mere report.
    explicit RefusingTlsServer(bool tls12) {
        const Pki &pki = Pki::shared();
        const auto server = pki.server();
        // Its report of each refusal would only clutter the test's output.
        process_ =
            std::make_unique<PeerProcess>(std::vector<std::string>{"sh",
                                                                   "-c",
                                                                   "exec \"$@\" 2>/dev/null",
                                                                   "sh",
                                                                   "timeout",
                                                                   "60",
                                                                   "openssl",
                                                                   "s_server",
                                                                   "-accept",
                                                                   "0",
                                                                   "-cert",
                                                                   server.cert.string(),
                                                                   "-key",
                                                                   server.key.string(),
                                                                   "-CAfile",
                                                                   pki.ca_cert().string(),
                                                                   "-Verify",
                                                                   "1",
                                                                   "-verify_return_error",
                                                                   tls12 ? "-tls1_2" : "-tls1_3"});
        // "ACCEPT [::]:PORT"
        if (const auto line = process_->wait_line("ACCEPT ")) {
            // The last colon is searched for because the address has colons of its own: "ACCEPT
            // [::]:41234" gives "41234".
            port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
        }
    }
    // Stays 0 when no ACCEPT line came, which the test takes as a failed start.
    std::uint16_t port() const { return port_; }

  private:
    std::unique_ptr<PeerProcess> process_;
    std::uint16_t port_ = 0;
};

// The agent in the foreground at the default level (no debug option),
// reading its standard error.
class WhyLogTest : public ::testing::Test {
  protected:
    void SetUp() override { give_simulated_device(agent); }

    // The text in extra is appended as it is, so it must consist of whole settings lines with
    // their own line ends. The host name stays localhost whatever the address, so rows that change
    // the address do not change that setting.
    void use_server(const std::string &address, std::uint16_t port, const std::string &extra = "") {
        agent.write_settings("sync_server_address = " + address +
                             "\nserver_host_name = localhost\nsync_server_port = " +
                             std::to_string(port) + "\n" + extra);
    }

    std::unique_ptr<PeerProcess> start() { return start_foreground(agent); }

    // Counts matching lines, not matches, among those p holds at the time of the call; it does not
    // wait for more.
    static std::size_t lines_with(PeerProcess &p, const std::string &part) {
        const auto &lines = p.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto &l) {
            return l.find(part) != std::string::npos;
        }));
    }

    // Waits up to 20 s for a line with the text anywhere in it, so time stamps and prefixes do not
    // matter. Callers wait for the same text repeatedly and count on each wait taking a later line
    // than the one before.
    static std::optional<std::string> wait_for(PeerProcess &p, const std::string &part) {
        return p.wait_line([&](std::string_view l) { return l.find(part) != l.npos; }, 20s);
    }

    // What the agent wrote, for a failure message.
    static std::string all_lines(PeerProcess &p) {
        std::string text;
        for (const std::string &l : p.lines()) {
            text += l + "\n";
        }
        return text;
    }

    // Returns void because the ASSERT macros need it; a failed one leaves only this helper, not
    // the calling test. The exit check rejects death by the signal as well as a non-zero status:
    // the agent has to handle SIGINT and end by itself.
    static void stop_in_order(PeerProcess &p) {
        ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
        const auto status = p.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGINT";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }

    AgentHarness agent;
};

// The closed port and the unknown host need no sync server, the two client certificate faults use
// RefusingTlsServer, and the other three use a SyncPeer.
enum class Fault {
    kClosedPort,
    kUnknownHost,
    kUntrustedServer,
    kExpiredServer,
    kClientCertRefusedTls12,
    kClientCertRefusedTls13,
    kUpgradeForbidden
};

// The cause is matched as part of a line, so it may stop where the text starts to vary, as the
// expired certificate's does in the middle of the clock's year.
struct WhyRow {
    const char *name;
    Fault fault;
    std::string cause; // what follows "cannot be made: "
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name instead of its raw
// bytes.
void PrintTo(const WhyRow &row, std::ostream *os) {
    *os << row.name;
}

class WhyCauseTest : public WhyLogTest, public ::testing::WithParamInterface<WhyRow> {};

// The switch prepares the fault and, where the row has its own endpoint, sets the port. A port
// still 0 afterwards means that a SyncPeer is wanted.
TEST_P(WhyCauseTest, NamesServerAndCauseOnceWhileItRepeats) {
    const WhyRow &row = GetParam();
    // These are declared before the agent's process, so they are destroyed after it and the fault
    // lasts as long as the agent runs. The resolver comes after the name server, so the old
    // resolv.conf is back before the name server stops.
    std::unique_ptr<SyncPeer> peer;
    std::unique_ptr<RefusingTlsServer> tls_server;
    std::unique_ptr<NxdomainServer> dns;
    std::unique_ptr<LoopbackResolver> resolver;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::string identity;
    SyncPeerOptions options;
    switch (row.fault) {
    case Fault::kClosedPort:
        port = unused_loopback_port();
        break;
    case Fault::kUnknownHost:
        dns = std::make_unique<NxdomainServer>();
        // The skip returns from the test at once, before any agent is started.
        if (!dns->why_not().empty()) {
            GTEST_SKIP() << dns->why_not();
        }
        resolver = std::make_unique<LoopbackResolver>(agent.root());
        if (!resolver->why_not().empty()) {
            GTEST_SKIP() << resolver->why_not();
        }
        address = kUnresolvable;
        // Nothing connects to this port, as the name fails first. It appears in the expected
        // message, and being non-zero it keeps a SyncPeer from being started below.
        port = unused_loopback_port();
        break;
    case Fault::kUntrustedServer:
        // Only recorded here; it takes effect when the SyncPeer is built from options after the
        // switch.
        options.tls.cert = ServerCert::kUntrustedIssuer;
        break;
    case Fault::kExpiredServer:
        options.tls.cert = ServerCert::kExpired;
        break;
    case Fault::kClientCertRefusedTls12:
    case Fault::kClientCertRefusedTls13:
        tls_server =
            std::make_unique<RefusingTlsServer>(row.fault == Fault::kClientCertRefusedTls12);
        port = tls_server->port();
        // Without this stop, a port of 0 would fall through to the SyncPeer below and the row
        // would test a different server.
        ASSERT_NE(port, 0) << "openssl s_server did not start";
        // A certificate that the CA given to the server did not issue, which is why both rows
        // expect the "unknown CA" alert.
        identity =
            "client_cert_file = " + Pki::shared().file(pki_file::kUntrustedClientCert).string() +
            "\nclient_key_file = " + Pki::shared().file(pki_file::kUntrustedClientKey).string() +
            "\n";
        break;
    case Fault::kUpgradeForbidden:
        break;
    }
    // Reached by the untrusted, expired and forbidden rows only.
    if (port == 0) {
        peer = std::make_unique<SyncPeer>(options);
        port = peer->port();
        if (row.fault == Fault::kUpgradeForbidden) {
            // Set before the agent starts, so its very first attempt already meets the 403.
            ASSERT_TRUE(peer->refuse(true));
        }
    }
    use_server(address, port, identity);
    auto fg = start();

    const std::string why =
        "sync link to " + address + ":" + std::to_string(port) + " cannot be made: " + row.cause;
    ASSERT_TRUE(wait_for(*fg, why)) << "no line \"" << why << "\" in\n" << all_lines(*fg);
    // Three more failed attempts, each with its own per-attempt error line,
    // and still the one line of why.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_for(*fg, "E: CLIENT_CONNECTION_ERROR")) << "attempt " << i;
    }
    // The cause is left out of the search on purpose: a further line with another cause would also
    // raise the count above 1.
    EXPECT_EQ(lines_with(*fg, "cannot be made: "), 1u);
    EXPECT_EQ(lines_with(*fg, " is up"), 0u);
    if (dns) {
        // A failed lookup alone would not show who answered it; the counter shows that the
        // question went to the loopback server.
        EXPECT_GT(dns->questions(), 0) << "the lookup did not reach the loopback name server";
    }
    stop_in_order(*fg);
}

// Both client certificate rows expect the same text although the refusal arrives differently:
// under TLS 1.3 a client can finish its side of the handshake before the server's alert about the
// certificate reaches it. The name function makes the test names, so row names must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Causes, WhyCauseTest,
    ::testing::Values(
        WhyRow{"ClosedPort", Fault::kClosedPort, "cannot connect: Connection refused"},
        WhyRow{"UnknownHost", Fault::kUnknownHost,
               std::string("host name \"") + kUnresolvable + "\" cannot be resolved"},
        WhyRow{"UntrustedServer", Fault::kUntrustedServer,
               "server certificate not trusted: unable to get local issuer certificate"},
        // The clock's reading differs from one attempt to the next; the
        // cause is still written once.
        WhyRow{"ExpiredServer", Fault::kExpiredServer,
               "server certificate expired (valid until 2020-12-31T23:59:59Z, this machine's "
               "clock reads 20"},
        WhyRow{"ClientCertRefusedTls12", Fault::kClientCertRefusedTls12,
               "server refused the TLS session (alert: unknown CA); is the client certificate "
               "one the server accepts?"},
        WhyRow{"ClientCertRefusedTls13", Fault::kClientCertRefusedTls13,
               "server refused the TLS session (alert: unknown CA); is the client certificate "
               "one the server accepts?"},
        WhyRow{"UpgradeForbidden", Fault::kUpgradeForbidden,
               "server refused the websocket upgrade: HTTP 403"}),
    [](const auto &p) { return std::string(p.param.name); });

// The expected lines include the level letter: U for the start and for the link coming up, E for
// its loss. The final count covers the down line of the orderly stop, which differs from the
// earlier one only in its reason.
TEST_F(WhyLogTest, StartUpAndDownEachWriteOneLine) {
    SyncPeer peer;
    use_server("127.0.0.1", peer.port());
    auto fg = start();
    const std::string server = "sync link to 127.0.0.1:" + std::to_string(peer.port());

    EXPECT_TRUE(wait_for(*fg, "U: Ventorelle 1.2.2.2 started: settings " +
                                  agent.settings_file().string() + ", work folder " +
                                  agent.work().string()))
        << all_lines(*fg);
    ASSERT_TRUE(wait_for(*fg, "U: " + server + " is up"));
    // The agent's line tells only its own view; the peer must have the connection too before it
    // can close it.
    ASSERT_TRUE(peer.wait_connected(20s));
    // Closing without arguments is expected to show as 1000, the websocket code for a normal
    // closure.
    ASSERT_TRUE(peer.close());
    ASSERT_TRUE(wait_for(*fg, "E: " + server + " is down: the server closed the link: 1000"));
    // The agent links again after the lost link's draw, and says so.
    ASSERT_TRUE(wait_for(*fg, "U: " + server + " is up"));
    EXPECT_EQ(lines_with(*fg, "cannot be made: "), 0u);
    stop_in_order(*fg);
    // Checked after the exit, since this line is written while the agent stops. The earlier loss
    // named the server's close, so it does not count here.
    EXPECT_EQ(lines_with(*fg, server + " is down: the agent is stopping"), 1u);
}

// A server that closes the link says why in its close frame: the down line
// carries its code and reason.
TEST_F(WhyLogTest, ServerCloseNamesItsCodeAndReason) {
    SyncPeer peer;
    use_server("127.0.0.1", peer.port());
    auto fg = start();
    const std::string server = "sync link to 127.0.0.1:" + std::to_string(peer.port());
    ASSERT_TRUE(wait_for(*fg, "U: " + server + " is up")) << all_lines(*fg);
    ASSERT_TRUE(peer.wait_connected(20s));
    // 1008 is the websocket code for a policy violation. The text travels in the close frame and
    // must come out unchanged behind the code.
    ASSERT_TRUE(peer.close(1008, "client certificate revoked"));
    const auto closed = peer.wait_closed(10s);
    ASSERT_TRUE(closed);
    // The close the peer sees completed carries the code it sent.
    EXPECT_EQ(closed->code, 1008);
    // Not an ASSERT, so the agent is still stopped in order if the line is missing.
    EXPECT_TRUE(
        wait_for(*fg, "E: " + server +
                          " is down: the server closed the link: 1008 client certificate revoked"))
        << all_lines(*fg);
    stop_in_order(*fg);
}

struct JournalRow {
    const char *name;
    bool matches; // JOURNAL_STREAM names the agent's standard error
};

void PrintTo(const JournalRow &row, std::ostream *os) {
    *os << row.name;
}

class JournalPrefixTest : public WhyLogTest, public ::testing::WithParamInterface<JournalRow> {};

// Standard error goes to a file here because its device and inode must be known before the agent
// starts, to be put into JOURNAL_STREAM.
TEST_P(JournalPrefixTest, PriorityPrefixOnlyOnTheJournalsStream) {
    use_server("127.0.0.1", unused_loopback_port());
    const fs::path log = agent.root() / "stderr.log";
    // Creates the file first, so that it has an inode to read. The shell later opens the same file
    // for appending, which keeps that inode.
    std::ofstream(log).close();
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // One more than the real inode keeps the variable well-formed but makes it name another file,
    // so the agent has to compare the values and not merely find the variable set.
    const auto inode = GetParam().matches ? st.st_ino : st.st_ino + 1;
    // The form systemd uses: device and inode in decimal with a colon between.
    agent.set_env("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(inode));
    // Standard error is the file whose device and inode the variable names.
    PeerProcess fg(
        {"/bin/sh", "-c", "exec \"$0\" --foreground 2>>\"$1\"", VENTORELLE_BINARY, log.string()},
        agent.env());
    // Reads the whole file afresh on each call, as the agent keeps appending to it.
    const auto text = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(AgentHarness::eventually(
        [&] { return text().find("cannot be made: ") != std::string::npos; }, 20s))
        << text();
    std::vector<std::string> lines;
    // One copy is taken, so all checks below judge the same lines while the agent goes on writing.
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    for (const std::string &l : lines) {
        SCOPED_TRACE(l);
        const bool error = l.find("E: ") != std::string::npos;
        const bool progress = l.find("U: ") != std::string::npos;
        if (GetParam().matches) {
            // An error line must start with <3> and a progress line with <6>, the syslog
            // priorities for error and information. A line with neither mark passes whatever it
            // starts with.
            EXPECT_TRUE(error ? l.starts_with("<3>") : !progress || l.starts_with("<6>"));
        } else {
            // Off the journal's stream no line may carry a prefix, whatever its level.
            EXPECT_FALSE(l.starts_with("<"));
        }
    }
    // The start line and the why line, each with the priority or with the
    // library's time stamp first.
    const auto has = [&](const std::string &start, const std::string &part) {
        // Both conditions must hold for one and the same line, so a right prefix on some other
        // line does not count.
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.starts_with(start) && l.find(part) != std::string::npos;
        });
    };
    // The bracket opens the time stamp: "<6>[" demands the priority directly before it, and a bare
    // "[" demands that nothing precedes it. These checks also keep the loop above from passing
    // merely because no such line was there.
    EXPECT_TRUE(has(GetParam().matches ? "<6>[" : "[", "U: Ventorelle 1.2.2.2 started"));
    EXPECT_TRUE(has(GetParam().matches ? "<3>[" : "[", "E: sync link to 127.0.0.1:"));
    ASSERT_EQ(::kill(fg.pid(), SIGINT), 0);
    // Only that the agent ends within 10 s is checked here, not its exit status.
    EXPECT_TRUE(fg.wait_exit(10s).has_value());
}

INSTANTIATE_TEST_SUITE_P(Streams, JournalPrefixTest,
                         ::testing::Values(JournalRow{"Matching", true},
                                           JournalRow{"OtherStream", false}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
