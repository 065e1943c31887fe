// The agent started under a low limit of open files (the hard limit low too,
// so that raising the soft one cannot help): what it says, and that it still
// stops in order. Measured stop times are printed as "[stop] ...".
#include "agent_frames.h"
#include "agent_harness.h"
#include "foreground_agent.h"
#include "tests/support/download_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;
using ventorelle::test::DownloadPeer;
using ventorelle::test::PeerProcess;
using ventorelle::test::SyncPeer;

namespace {

using namespace ventorelle::e2e;
using Clock = std::chrono::steady_clock;

// Model 52's MCU file.
constexpr int kFirmwareId = 260;
// Generous: an orderly stop is meant to take well under a second.
constexpr auto kStopBound = 5s;

enum class Expect {
    kStops,                 // whatever it can do, it stops in order
    kLinkNamesTheLimit,     // no link; the why line names the limit
    kDownloadNamesTheLimit, // linked; a download fails naming the limit
};

struct LimitRow {
    const char *name;
    int limit; // soft and hard
    Expect expect;
    friend void PrintTo(const LimitRow &row, std::ostream *os) { *os << row.name; }
};

// Descriptors that this test program inherited (from CTest, say) would be
// passed on to the agent and count against its low limit: none is.
void pass_no_descriptors_on() {
    std::vector<int> fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd > 2) {
            fds.push_back(fd);
        }
    }
    for (const int fd : fds) {
        if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

class OpenFilesTest : public ::testing::TestWithParam<LimitRow> {
  protected:
    void SetUp() override {
        pass_no_descriptors_on();
        give_simulated_device(agent);
        download.set_file("mcu", kFirmwareId, Bytes(4000, 0x5A));
        agent.write_settings(loopback_settings(peer.port(), download.port()));
    }

    // The agent in the foreground under `limit` open files, soft and hard.
    std::unique_ptr<PeerProcess> start(int limit) {
        const std::string n = std::to_string(limit);
        return std::make_unique<PeerProcess>(
            std::vector<std::string>{"prlimit", "--nofile=" + n + ":" + n, "--", VENTORELLE_BINARY,
                                     "--foreground"},
            agent.env(), PeerProcess::Reads::kStderr);
    }

    static std::optional<std::string> wait_for(PeerProcess &p, const std::string &part,
                                               std::chrono::milliseconds within = 20s) {
        return p.wait_line([&](std::string_view l) { return l.find(part) != l.npos; }, within);
    }

    static std::string all_lines(PeerProcess &p) {
        std::string text;
        for (const std::string &l : p.lines()) {
            text += l + "\n";
        }
        return text;
    }

    AgentHarness agent;
    SyncPeer peer;
    DownloadPeer download;
};

TEST_P(OpenFilesTest, NamesTheLimitAndStopsInOrder) {
    const LimitRow &row = GetParam();
    auto fg = start(row.limit);
    const std::string limit = "too many open files (limit " + std::to_string(row.limit) + ")";
    const std::string n = std::to_string(row.limit);
    EXPECT_TRUE(wait_for(*fg, "W: The limit of open files is " + n + " (hard limit " + n +
                                  "), below the 64 the agent needs"))
        << all_lines(*fg);
    if (row.expect == Expect::kStops) {
        ASSERT_TRUE(wait_for(*fg, "started: settings")) << all_lines(*fg);
        // The stop falls in a longer pause of the back-off.
        std::this_thread::sleep_for(4s);
    } else if (row.expect == Expect::kLinkNamesTheLimit) {
        EXPECT_TRUE(wait_for(*fg, "cannot be made: " + limit)) << all_lines(*fg);
        std::this_thread::sleep_for(4s);
    } else {
        ASSERT_TRUE(peer.wait_connected(20s)) << all_lines(*fg);
        ASSERT_TRUE(peer.wait_frame(20s));
        ASSERT_TRUE(peer.send_frame(server_frame(3, 1)));
        const auto reply = peer.wait_frame(30s);
        ASSERT_TRUE(reply) << all_lines(*fg);
        EXPECT_TRUE(wait_for(*fg, limit, 5s)) << all_lines(*fg);
    }
    const auto sent = Clock::now();
    ASSERT_EQ(::kill(fg->pid(), SIGINT), 0);
    const auto status = fg->wait_exit(kStopBound + 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    std::cout << "[stop] at a limit of " << row.limit << ": " << took.count() << " ms\n";
    ASSERT_TRUE(status) << "still running after SIGINT\n" << all_lines(*fg);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_LE(took, kStopBound) << all_lines(*fg);
}

// A soft limit below the hard one is raised to it at start, and then there
// is nothing to warn about.
TEST_F(OpenFilesTest, SoftLimitIsRaisedToTheHardOne) {
    auto fg =
        std::make_unique<PeerProcess>(std::vector<std::string>{"prlimit", "--nofile=16:4096", "--",
                                                               VENTORELLE_BINARY, "--foreground"},
                                      agent.env(), PeerProcess::Reads::kStderr);
    ASSERT_TRUE(peer.wait_connected(20s)) << all_lines(*fg);
    std::ifstream limits("/proc/" + std::to_string(fg->pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    long soft = 0;
    long hard = 0;
    fields >> soft >> hard;
    EXPECT_EQ(soft, 4096) << line;
    EXPECT_EQ(hard, 4096) << line;
    ASSERT_EQ(::kill(fg->pid(), SIGINT), 0);
    ASSERT_TRUE(fg->wait_exit(kStopBound));
    EXPECT_EQ(all_lines(*fg).find("W: The limit of open files"), std::string::npos)
        << all_lines(*fg);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, OpenFilesTest,
    ::testing::Values(LimitRow{"Stop4", 4, Expect::kStops}, LimitRow{"Stop5", 5, Expect::kStops},
                      LimitRow{"Stop6", 6, Expect::kStops},
                      LimitRow{"Link8", 8, Expect::kLinkNamesTheLimit},
                      LimitRow{"Link10", 10, Expect::kLinkNamesTheLimit},
                      LimitRow{"Link12", 12, Expect::kLinkNamesTheLimit},
                      LimitRow{"Download16", 16, Expect::kDownloadNamesTheLimit}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
