// The agent through a real HTTP proxy on loopback: tinyproxy, started by
// each row with a configuration the row writes, in front of the real TLS
// sync and download peers. Each row sets the proxy setting and the
// environment one way and checks where the link and the download went (the
// proxy's own log shows each CONNECT), the cause logged when the tunnel
// fails, and what --status shows, never with the pass.
#include "agent_frames.h"
#include "agent_harness.h"
#include "foreground_agent.h"
#include "tests/support/download_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;
using ventorelle::test::DownloadPeer;
using ventorelle::test::PeerProcess;
using ventorelle::test::Pki;
using ventorelle::test::SyncPeer;
using ventorelle::test::TempDir;

namespace {

using namespace ventorelle::e2e;

constexpr const char *kUser = "ann";
constexpr const char *kPass = "s3cret-77";

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// tinyproxy on a loopback port, in the foreground as the test's child, with
// its log in a folder of its own; it ends with the object (and with the
// test's PID namespace, should the test die first).
class TinyProxy {
  public:
    TinyProxy(const std::vector<std::uint16_t> &connect_ports, bool basic_auth)
        : port_(unused_loopback_port()) {
        std::ofstream conf(dir_ / "tinyproxy.conf");
        conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
             << "LogFile \"" << log_path().string() << "\"\nLogLevel Connect\n"
             << "Allow 127.0.0.1\n";
        for (const std::uint16_t p : connect_ports) {
            conf << "ConnectPort " << p << "\n";
        }
        if (basic_auth) {
            conf << "BasicAuth " << kUser << " " << kPass << "\n";
        }
        conf.close();
        process_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()});
        if (!AgentHarness::eventually([this] { return accepts_connections(port_); })) {
            throw std::runtime_error("tinyproxy did not start listening on port " +
                                     std::to_string(port_));
        }
    }

    std::uint16_t port() const { return port_; }
    std::filesystem::path log_path() const { return dir_ / "tinyproxy.log"; }
    // The CONNECT request lines of the proxy's log, e.g.
    // "CONNECT 127.0.0.1:4711 HTTP/1.1".
    std::vector<std::string> connects() const {
        std::vector<std::string> found;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) {
            if (const auto at = line.find("): CONNECT "); at != std::string::npos) {
                found.push_back(line.substr(at + 3));
            }
        }
        return found;
    }

  private:
    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<PeerProcess> process_;
};

// kDownloadFails: the link goes through, the download's tunnel is refused.
enum class Outcome { kThroughProxy, kDirect, kFails, kDownloadFails };

struct ProxyRow {
    const char *name;
    // The proxy line's value ("" for no line) and the environment's
    // variables; {proxy} is the running proxy's port, {down} a port where
    // nothing listens.
    const char *setting;
    std::vector<std::pair<std::string, std::string>> env{};
    bool proxy_runs = true;
    bool proxy_wants_user = false;
    bool proxy_forbids_sync_port = false;
    bool proxy_forbids_download_port = false;
    bool sync_server_down = false;
    bool server_address_v6 = false; // sync_server_address = ::1
    Outcome outcome = Outcome::kThroughProxy;
    const char *status_proxy = ""; // the --status proxy row
    const char *cause = "";        // kFails: the cause the log and --status show
};

void PrintTo(const ProxyRow &row, std::ostream *os) {
    *os << row.name;
}

const ProxyRow kRows[] = {
    {.name = "SettingLinkAndDownloadThroughProxy",
     .setting = "http://127.0.0.1:{proxy}",
     .status_proxy = "127.0.0.1:{proxy} (from the proxy setting)"},
    {.name = "LowerHttpsProxyEnvironment",
     .setting = "",
     .env = {{"https_proxy", "http://127.0.0.1:{proxy}"}},
     .status_proxy = "127.0.0.1:{proxy} (from https_proxy)"},
    {.name = "UpperHttpsProxyEnvironment",
     .setting = "",
     .env = {{"HTTPS_PROXY", "127.0.0.1:{proxy}"}},
     .status_proxy = "127.0.0.1:{proxy} (from HTTPS_PROXY)"},
    {.name = "NoProxyExemptsTheServer",
     .setting = "",
     .env = {{"https_proxy", "http://127.0.0.1:{proxy}"}, {"no_proxy", "example.org,.localhost"}},
     .outcome = Outcome::kDirect,
     .status_proxy = "none (the server is in no_proxy)"},
    {.name = "ProxyDown",
     .setting = "http://127.0.0.1:{down}",
     .proxy_runs = false,
     .outcome = Outcome::kFails,
     .status_proxy = "127.0.0.1:{down} (from the proxy setting)",
     .cause = "proxy 127.0.0.1:{down} unreachable: Connection refused"},
    {.name = "ProxyWantsUserAndPass",
     .setting = "http://127.0.0.1:{proxy}",
     .proxy_wants_user = true,
     .outcome = Outcome::kFails,
     .status_proxy = "127.0.0.1:{proxy} (from the proxy setting)",
     .cause = "proxy 127.0.0.1:{proxy} refused the tunnel: HTTP 407 (proxy authentication "
              "required): the proxy wants a user and pass"},
    {.name = "UserAndPassAccepted",
     .setting = "http://ann:s3cret-77@127.0.0.1:{proxy}",
     .proxy_wants_user = true,
     .status_proxy = "127.0.0.1:{proxy} (from the proxy setting)"},
    {.name = "WrongPassRefused",
     .setting = "http://ann:wrong-s3cret@127.0.0.1:{proxy}",
     .proxy_wants_user = true,
     .outcome = Outcome::kFails,
     .status_proxy = "127.0.0.1:{proxy} (from the proxy setting)",
     // tinyproxy answers a pass it does not accept with 401.
     .cause = "proxy 127.0.0.1:{proxy} refused the tunnel: HTTP 401 (unauthorized): the proxy did "
              "not accept the user and pass"},
    {.name = "ProxyForbidsTheServersPort",
     .setting = "http://127.0.0.1:{proxy}",
     .proxy_forbids_sync_port = true,
     .outcome = Outcome::kFails,
     .status_proxy = "127.0.0.1:{proxy} (from the proxy setting)",
     .cause = "proxy 127.0.0.1:{proxy} refused the tunnel: HTTP 403 (forbidden)"},
    {.name = "ProxyForbidsTheDownloadsPort",
     .setting = "http://127.0.0.1:{proxy}",
     .proxy_forbids_download_port = true,
     .outcome = Outcome::kDownloadFails,
     .status_proxy = "127.0.0.1:{proxy} (from the proxy setting)",
     .cause = "MCU firmware download failed: proxy 127.0.0.1:{proxy} refused the tunnel: HTTP 403 "
              "(forbidden): the proxy does not allow a tunnel to this server and port"},
    {.name = "ServerUnreachableBehindTheProxy",
     .setting = "http://127.0.0.1:{proxy}",
     .sync_server_down = true,
     .outcome = Outcome::kFails,
     .status_proxy = "127.0.0.1:{proxy} (from the proxy setting)",
     .cause = "proxy 127.0.0.1:{proxy} refused the tunnel: HTTP 500 (internal server error): the "
              "proxy cannot reach the server"},
    {.name = "Ipv6ServerAddressThroughProxy",
     .setting = "http://127.0.0.1:{proxy}",
     .server_address_v6 = true,
     .status_proxy = "127.0.0.1:{proxy} (from the proxy setting)"},
    {.name = "SettingWinsOverTheEnvironment",
     .setting = "http://127.0.0.1:{proxy}",
     .env = {{"https_proxy", "http://127.0.0.1:{down}"}, {"HTTPS_PROXY", "127.0.0.1:{down}"}},
     .status_proxy = "127.0.0.1:{proxy} (from the proxy setting)"},
    {.name = "NoneIgnoresTheEnvironment",
     .setting = "none",
     .env = {{"https_proxy", "http://127.0.0.1:{proxy}"},
             {"HTTPS_PROXY", "http://127.0.0.1:{proxy}"},
             {"http_proxy", "http://127.0.0.1:{proxy}"}},
     .outcome = Outcome::kDirect,
     .status_proxy = "none (the proxy setting is none)"},
    {.name = "StaleLowerHttpProxyNoLongerUsed",
     .setting = "",
     .env = {{"http_proxy", "http://127.0.0.1:{down}"},
             {"HTTP_PROXY", "http://127.0.0.1:{down}"},
             {"ALL_PROXY", "http://127.0.0.1:{down}"}},
     .proxy_runs = false,
     .outcome = Outcome::kDirect,
     .status_proxy = "none"},
};

std::string replaced(std::string text, const std::string &name, const std::string &value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), value);
        at += value.size();
    }
    return text;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class ProxyTable : public testing::TestWithParam<ProxyRow> {
  protected:
    void SetUp() override {
        give_simulated_device(agent);
        down_ = unused_loopback_port();
    }

    std::string fill(const char *text) const {
        std::string s = replaced(text, "{down}", std::to_string(down_));
        return proxy_ ? replaced(s, "{proxy}", std::to_string(proxy_->port())) : s;
    }

    std::string debug_log() const { return agent.read("Ventorelle_Debug.log"); }

    AgentHarness agent;
    std::uint16_t down_ = 0;
    std::unique_ptr<TinyProxy> proxy_;
};

TEST_P(ProxyTable, GoesWhereTheRuleSays) {
    const ProxyRow &row = GetParam();
    SyncPeer sync;
    DownloadPeer download;
    const Bytes firmware(1000, 7);
    download.set_file("mcu", 260, firmware);
    const std::uint16_t sync_port = row.sync_server_down ? unused_loopback_port() : sync.port();
    if (row.proxy_runs) {
        std::vector<std::uint16_t> ports;
        if (!row.proxy_forbids_download_port) {
            ports.push_back(download.port());
        }
        if (!row.proxy_forbids_sync_port) {
            ports.push_back(sync_port);
        }
        proxy_ = std::make_unique<TinyProxy>(ports, row.proxy_wants_user);
    }
    std::string settings = loopback_settings(sync_port, download.port());
    if (row.server_address_v6) {
        settings =
            replaced(settings, "sync_server_address = 127.0.0.1", "sync_server_address = ::1");
    }
    if (*row.setting != '\0') {
        settings += "proxy = " + fill(row.setting) + "\n";
    }
    agent.write_settings(settings);
    for (const auto &[name, value] : row.env) {
        agent.set_env(name, fill(value.c_str()));
    }

    const LaunchResult started = agent.launch({"-d"});
    ASSERT_EQ(started.status, 0) << started.stderr;

    if (row.outcome == Outcome::kFails) {
        const std::string cause = fill(row.cause);
        EXPECT_TRUE(AgentHarness::eventually([&] { return has(debug_log(), cause); }, 20s))
            << "no cause \"" << cause << "\" in:\n"
            << debug_log();
        // A refused tunnel is tried again, as any failed attempt is.
        if (proxy_) {
            EXPECT_TRUE(
                AgentHarness::eventually([&] { return proxy_->connects().size() >= 2; }, 20s));
        }
        EXPECT_FALSE(sync.wait_connected(1s));
    } else {
        ASSERT_TRUE(sync.wait_frame(20s)) << debug_log();
        EXPECT_TRUE(sync.send_frame(server_frame(3, 1, {0x00, 0x00, 0x03, 0xE8})));
        const auto reply = sync.wait_frame(20s);
        ASSERT_TRUE(reply) << debug_log();
        if (row.outcome == Outcome::kDownloadFails) {
            EXPECT_EQ(*reply, agent_frame(3, 2, text("ERROR_DOWNLOADING")));
            EXPECT_TRUE(has(debug_log(), fill(row.cause))) << debug_log();
            EXPECT_EQ(proxy_->connects().back(),
                      "CONNECT localhost:" + std::to_string(download.port()) + " HTTP/1.1");
        } else {
            EXPECT_EQ(*reply, agent_frame(3, 2, text("DOWNLOAD_OK")));
            EXPECT_EQ(ventorelle::test::read_file(agent.work() / "temp.bin"), firmware);
        }
        if (proxy_ && row.outcome != Outcome::kDownloadFails) {
            const std::vector<std::string> connects = proxy_->connects();
            if (row.outcome == Outcome::kThroughProxy) {
                // TLS end to end: the proxy sees only the host and port.
                const std::vector<std::string> expected{
                    std::string("CONNECT ") + (row.server_address_v6 ? "[::1]" : "127.0.0.1") +
                        ":" + std::to_string(sync_port) + " HTTP/1.1",
                    "CONNECT localhost:" + std::to_string(download.port()) + " HTTP/1.1"};
                EXPECT_EQ(connects, expected);
            } else {
                EXPECT_EQ(connects, std::vector<std::string>{});
            }
        }
    }

    const LaunchResult status = agent.launch({"--status"});
    EXPECT_TRUE(has(status.stdout, "proxy:         " + fill(row.status_proxy) + "\n"))
        << status.stdout;
    if (row.outcome == Outcome::kFails) {
        EXPECT_TRUE(has(status.stdout, fill(row.cause))) << status.stdout;
    }
    const LaunchResult json = agent.launch({"--status", "--json"});
    const auto answer = nlohmann::json::parse(json.stdout, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << json.stdout;
    ASSERT_TRUE(answer.contains("proxy")) << json.stdout;
    const std::string status_proxy = fill(row.status_proxy);
    if (status_proxy.starts_with("none")) {
        EXPECT_TRUE(answer["proxy"]["address"].is_null()) << json.stdout;
    } else {
        EXPECT_EQ(answer["proxy"]["address"], status_proxy.substr(0, status_proxy.find(' ')));
    }
    // The pass never leaves the settings file.
    for (const std::string &shown :
         {status.stdout, json.stdout, debug_log(), agent.read("Ventorelle_Status.json")}) {
        EXPECT_FALSE(has(shown, kPass)) << shown;
        EXPECT_FALSE(has(shown, "wrong-s3cret")) << shown;
    }
    std::cout << "---- " << row.name << ": debug log lines\n";
    std::istringstream lines(debug_log());
    for (std::string line; std::getline(lines, line);) {
        if (has(line, "proxy") || has(line, "sync link to") || has(line, "download")) {
            std::cout << line << "\n";
        }
    }
    std::cout << "---- --status\n" << status.stdout;
    if (proxy_) {
        std::cout << "---- the proxy's CONNECT requests\n";
        for (const std::string &request : proxy_->connects()) {
            std::cout << request << "\n";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProxyTable, testing::ValuesIn(kRows),
                         [](const auto &p) { return std::string(p.param.name); });

struct BadProxyRow {
    const char *name;
    const char *setting; // "" for no line
    std::pair<std::string, std::string> env;
    const char *line; // the one line on standard error
};

void PrintTo(const BadProxyRow &row, std::ostream *os) {
    *os << row.name;
}

const BadProxyRow kBadRows[] = {
    {"SchemeHttps",
     "https://127.0.0.1:3128",
     {},
     "ventorelle.conf:5: proxy: the proxy must be reached over http:// (\"https://\" is not "
     "supported)\n"},
    {"NoPort",
     "http://ann:s3cret-77@127.0.0.1",
     {},
     "ventorelle.conf:5: proxy: the proxy needs a port, e.g. http://10.0.0.5:3128\n"},
    {"EnvironmentValue",
     "",
     {"https_proxy", "http://ann:s3cret-77@proxy.example:99999"},
     "Ventorelle: environment variable https_proxy: the proxy's port must be a number from 1 "
     "to 65535\n"},
};

class BadProxyTable : public testing::TestWithParam<BadProxyRow> {};

TEST_P(BadProxyTable, StopsTheStartAndTheCheckWithOneLine) {
    const BadProxyRow &row = GetParam();
    AgentHarness agent;
    std::string settings = loopback_settings(unused_loopback_port(), unused_loopback_port());
    if (*row.setting != '\0') {
        settings += std::string("proxy = ") + row.setting + "\n";
    }
    agent.write_settings(settings);
    if (!row.env.first.empty()) {
        agent.set_env(row.env.first, row.env.second);
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"--check-settings"}}) {
        const LaunchResult r = agent.launch(args);
        EXPECT_EQ(r.status, 78);
        EXPECT_TRUE(r.stderr.ends_with(row.line)) << r.stderr;
        EXPECT_EQ(std::count(r.stderr.begin(), r.stderr.end(), '\n'), 1) << r.stderr;
        EXPECT_FALSE(has(r.stderr, kPass)) << r.stderr;
    }
    EXPECT_FALSE(agent.lock_pid());
}

INSTANTIATE_TEST_SUITE_P(Rows, BadProxyTable, testing::ValuesIn(kBadRows),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
