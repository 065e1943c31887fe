// The agent under a service manager that supervises it: readiness, status
// lines, watchdog pings (also while a firmware update stretches the
// supervision tick to ten minutes) and the orderly stop, read from the
// datagram socket that $NOTIFY_SOCKET names.
#include "agent_frames.h"
#include "agent_harness.h"
#include "foreground_agent.h"
#include "tests/support/download_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;
using ventorelle::test::DownloadPeer;
using ventorelle::test::PeerProcess;
using ventorelle::test::SyncPeer;

namespace {

using namespace ventorelle::e2e;

// The manager's end: a datagram socket bound to a path, read with bounded
// waits.
class NotifySocket {
  public:
    // A failed socket or bind is only recorded in bound(), so a test must assert that before it
    // waits for notices.
    explicit NotifySocket(const fs::path &path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string p = path.string();
        std::copy(p.begin(), p.end(), a.sun_path);
        // The struct was zeroed, so the path ends in a zero byte and the whole struct's size can
        // be passed as the address length.
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The object owns the descriptor; a copy would close it a second time.
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool bound() const { return bound_; }

    // The next notice that satisfies `match`, within `timeout`; every notice
    // read is kept in seen().
    std::optional<std::string> wait(const std::function<bool(const std::string &)> &match,
                                    std::chrono::milliseconds timeout = 20s) {
        // The deadline is fixed once, so notices that don't match use up the timeout instead of
        // restarting it.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
            // A timeout (0) and an interrupted poll (-1) both go back to the deadline check, which
            // alone decides when to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            std::array<char, 1024> buf{};
            // Each recv takes one whole datagram, so notices never run together; one longer than
            // 1024 bytes is cut to that size.
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) {
                continue;
            }
            // A notice is consumed whether it matches or not, and later waits don't search seen().
            // Callers must therefore wait for notices in the order the agent sends them.
            seen_.emplace_back(buf.data(), static_cast<std::size_t>(n));
            if (match(seen_.back())) {
                return seen_.back();
            }
        }
    }
    std::optional<std::string> wait_containing(const std::string &part,
                                               std::chrono::milliseconds timeout = 20s) {
        return wait([&](const std::string &n) { return n.find(part) != std::string::npos; },
                    timeout);
    }
    const std::vector<std::string> &seen() const { return seen_; }

  private:
    fs::path path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> seen_;
};

TEST(NotifySocketTest, ReadyStatusWatchdogAndStopping) {
    AgentHarness agent;
    give_simulated_device(agent);
    NotifySocket manager(agent.root() / "notify.sock");
    ASSERT_TRUE(manager.bound());
    agent.set_env("NOTIFY_SOCKET", (agent.root() / "notify.sock").string());
    agent.set_env("WATCHDOG_USEC", "1000000");

    SyncPeer peer;
    DownloadPeer download;
    download.set_file("mcu", 260, Bytes(1000, 7));
    agent.write_settings("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                         "sync_server_port = " +
                         std::to_string(peer.port()) +
                         "\ndownload_port = " + std::to_string(download.port()) + "\n");
    const auto agent_process = start_foreground(agent);
    PeerProcess &fg = *agent_process;

    auto ready = manager.wait_containing("READY=1");
    ASSERT_TRUE(ready);
    EXPECT_EQ(agent.lock_pid(), fg.pid()) << "ready before the lock was held";
    const std::string server = " to 127.0.0.1:" + std::to_string(peer.port());
    EXPECT_TRUE(
        manager.wait_containing("STATUS=device " + std::to_string(kSerial) + "; link up" + server));
    ASSERT_TRUE(peer.wait_frame(20s)); // the hello

    const auto pings = [&](int n) {
        for (int i = 0; i < n; ++i) {
            if (!manager.wait([](const std::string &s) { return s == "WATCHDOG=1"; }, 5s)) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(pings(3)) << "no pings at the one-second tick";

    // After a download the supervision tick runs every ten minutes; the
    // pings must go on.
    ASSERT_TRUE(peer.send_frame(server_frame(3, 1)));
    auto reply = peer.wait_frame(20s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(*reply, agent_frame(3, 2, text("DOWNLOAD_OK")));
    EXPECT_TRUE(pings(6)) << "pings stopped in the updating mode";

    ASSERT_TRUE(peer.close());
    EXPECT_TRUE(manager.wait_containing("; link down (the server closed the link: 1000)" + server));

    ASSERT_EQ(::kill(fg.pid(), SIGINT), 0);
    EXPECT_TRUE(manager.wait_containing("STOPPING=1", 10s));
    const auto status = fg.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

} // namespace
