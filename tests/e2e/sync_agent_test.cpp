// The whole agent against real peers on loopback: the shipped binary, the
// simulated device tool, a TLS websocket sync peer and an HTTPS download
// peer, each test in a folder of its own.
#include "agent_frames.h"
#include "agent_harness.h"
#include "link_checks.h"
#include "tests/support/download_peer.h"
#include "tests/support/hex.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;
using ventorelle::test::DownloadPeer;
using ventorelle::test::Pki;
using ventorelle::test::SyncPeer;

namespace {

using namespace ventorelle::e2e;

// Runs the agent as a daemon and plays the server to it, so each test sees just what a real peer,
// the device tool and the files on disk would show. The order is fixed: SetUp writes the tool's
// profile and the environment, the test creates its peer, use_ports puts the port in the settings,
// and start launches the agent. The agent's first frame is its hello, which has to be taken with
// wait_frame before the first ask, or it would pass for the reply. After that, replies are
// compared as whole frames, and the tool's log and capture file show what the agent made the tool
// do.
class SyncAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The three paths are set before write_profile, which prints two of them into the profile.
        profile_ = agent.root() / "device.profile";
        tool_log_ = agent.root() / "tool.log";
        capture_ = agent.root() / "installed.bin";
        write_profile("");
        agent.set_env("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH);
        agent.set_env("ZR5_SIM_PROFILE", profile_.string());
        // OpenSSL takes its default trust file from this variable, so the peers' certificates
        // verify against the test PKI. Like the other variables it must be set before launch,
        // since a process gets its environment when it starts.
        agent.set_env("SSL_CERT_FILE", Pki::shared().trust_bundle().string());
    }

    // Replaces the whole file, so lines from an earlier `extra` are gone after the next call. The
    // temporary stream closes at the end of the statement, which leaves the profile complete on
    // disk before the test sends its next request.
    void write_profile(const std::string &extra) const {
        std::ofstream(profile_) << "serial = " << kSerial << "\nlog = " << tool_log_.string()
                                << "\ncapture = " << capture_.string() << "\n"
                                << extra;
    }

    // Call it before start. Tests that download nothing pass 1 as the download port.
    void use_ports(std::uint16_t sync_port, std::uint16_t download_port) {
        agent.write_settings(loopback_settings(sync_port, download_port));
    }

    // Returns the pid from the lock file, or 0 if there is none. Callers must assert that it is
    // above 0 before they signal it: kill with pid 0 would hit the test's own process group. The
    // status check is an EXPECT because gtest's ASSERT macros need a function that returns void.
    pid_t start(const std::vector<std::string> &args = {"-d"}) {
        auto r = agent.launch(args);
        EXPECT_EQ(r.status, 0) << r.stderr;
        return agent.lock_pid().value_or(0);
    }

    // One entry per line of the tool's log, oldest first, so back() is the latest run. A log that
    // does not exist yet gives an empty vector.
    std::vector<std::string> tool_runs() const {
        std::ifstream in(tool_log_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
        }
        return lines;
    }

    // Returns all that the tool prints, or an empty string if the shell cannot be started. The
    // variable set in front of the command holds for that command alone, and the null input keeps
    // the tool from reading the test's own stdin. The run uses the same profile, and so the same
    // log, as the agent's runs.
    std::string run_tool_directly(const std::string &word) const {
        const std::string cmd = "ZR5_SIM_PROFILE=" + profile_.string() + " " +
                                std::string(ZR5_SIM_TOOL_PATH) + " -w " + word + " < /dev/null";
        std::string out;
        std::FILE *p = ::popen(cmd.c_str(), "r");
        if (p != nullptr) {
            char buf[256];
            for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) {
                out.append(buf, got);
            }
            ::pclose(p);
        }
        return out;
    }

    // Sends a request and returns the agent's reply.
    std::optional<Bytes> ask(SyncPeer &peer, const Bytes &frame) {
        // The next frame to arrive counts as the reply, so earlier frames must have been taken
        // already.
        EXPECT_TRUE(peer.send_frame(frame));
        return peer.wait_frame(20s);
    }

    AgentHarness agent;
    fs::path profile_;
    fs::path tool_log_;
    // The tool's copy of what it was told to install, for comparison with the bytes the peer
    // served.
    fs::path capture_;
};

TEST_F(SyncAgentTest, DevicePresentAtStartConnectsWithTheHello) {
    SyncPeer peer;
    use_ports(peer.port(), 1);
    ASSERT_GT(start(), 0);

    auto hs = peer.wait_handshake(20s);
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->protocol, "lws-mv-zr5-comm");
    EXPECT_EQ(hs->host, "localhost");
    EXPECT_EQ(hs->sni, "localhost");
    auto hello = peer.wait_frame(20s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(ventorelle::test::to_hex(*hello),
              ventorelle::test::to_hex(agent_frame(5, 0, {}, true)));
    // Polled, because the hello reaching the peer does not say that the agent has already written
    // this file.
    EXPECT_TRUE(AgentHarness::eventually(
        [&] { return agent.read("Ventorelle_UserData.json") == user_data(true, true); }));
    EXPECT_EQ(agent.read("Ventorelle_Version.json"),
              "{\n    \"Ventorelle_Version\": \"1.2.2.2\",\n"
              "    \"zr5_MCU_FW_Version\": \"2.1.0.7\",\n"
              "    \"zr5_DSP_FW_Version\": \"3.0.4.1\"\n}\n");
    const std::string log = agent.read("Ventorelle_Debug.log");
    EXPECT_NE(log.find("Running with debug logs..."), std::string::npos);
    EXPECT_NE(log.find("NEW CONNECTION ESTABLISHED FROM CLIENT"), std::string::npos);
}

TEST_F(SyncAgentTest, VersionAndRawDeviceCommandsAreAnsweredByteForByte) {
    SyncPeer peer;
    use_ports(peer.port(), 1);
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_frame(20s)); // hello

    const Bytes version = agent_frame(1, 0, {1, 2, 2, 2});
    auto reply = ask(peer, server_frame(1, 0));
    ASSERT_TRUE(reply);
    EXPECT_EQ(ventorelle::test::to_hex(*reply), ventorelle::test::to_hex(version));

    // Command 0 leaves the send message as it was, so the last reply goes
    // out again.
    reply = ask(peer, server_frame(0, 0));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, version);

    // A raw word reaches the tool as one argument; its reply word comes back.
    write_profile("raw_value = 0x12345678\n");
    reply = ask(peer, server_frame(2, 0, text("EA0000460000000001")));
    ASSERT_TRUE(reply);
    // Checked before the direct run below, which is given the same word and would otherwise be
    // able to satisfy this check itself.
    EXPECT_EQ(tool_runs().back(), "\"-w\" \"EA0000460000000001\"");
    // The oracle: the same tool, same profile, asked directly.
    const std::string direct = run_tool_directly("EA0000460000000001");
    // Guards the range below, which takes the first 18 characters of the output as the expected
    // payload.
    ASSERT_GE(direct.size(), 18u);
    EXPECT_EQ(*reply, agent_frame(2, 0, Bytes(direct.begin(), direct.begin() + 18)));

    // A shorter word, with zero bytes after it, reaches the tool as it is;
    // the tool's sentinel reply is zero-filled to 18 bytes.
    write_profile("fail.raw = timeout\n");
    Bytes ten = text("EB00000800");
    // Ten characters and eight zero bytes fill the 18-byte field; the log line below shows that
    // the zeros are not passed on.
    ten.resize(18, 0);
    reply = ask(peer, server_frame(2, 0, ten));
    ASSERT_TRUE(reply);
    EXPECT_EQ(tool_runs().back(), "\"-w\" \"EB00000800\"");
    // 17 characters, so one zero byte completes the 18.
    Bytes sentinel = text("00000DEADBEE00000");
    sentinel.push_back(0);
    EXPECT_EQ(*reply, agent_frame(2, 0, sentinel));
}

// The parameter is the command number, which also decides the download type and the tool's flag.
class FirmwareUpdateTest : public SyncAgentTest, public ::testing::WithParamInterface<int> {};

TEST_P(FirmwareUpdateTest, DownloadThenInstallThroughTheTool) {
    const int command = GetParam(); // 3 the MCU, 4 the DSP
    const std::string type = command == 3 ? "mcu" : "dsp";
    Bytes firmware(300000);
    // A fixed seed per command makes the image the same on every run, yet different for the two
    // processors, so a mix-up between them would show.
    std::mt19937 gen(static_cast<unsigned>(command));
    std::generate(firmware.begin(), firmware.end(),
                  [&] { return static_cast<std::uint8_t>(gen()); });

    SyncPeer peer;
    DownloadPeer download;
    download.set_file(type, 260, firmware);
    use_ports(peer.port(), download.port());
    ASSERT_GT(start({"-dfull"}), 0);
    ASSERT_TRUE(peer.wait_frame(20s));

    // The payload is the image size in big-endian order: 0x000493E0 is 300000. Sub-state 1 asks
    // for the download and 6, further down, for the install; both are answered with sub-state 2.
    auto reply = ask(peer, server_frame(command, 1, {0x00, 0x04, 0x93, 0xE0}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, agent_frame(command, 2, text("DOWNLOAD_OK")));
    auto request = download.request_lines();
    // Exactly one request means the agent did not fetch twice, and it makes request[0] valid.
    ASSERT_EQ(request.size(), 1u);
    EXPECT_NE(request[0].find("/api-download/?pass=m4927&type=" + type + "&id=260"),
              std::string::npos)
        << request[0];
    // The file has to survive between the two commands, as the install hands this path to the
    // tool; it is gone once the install has succeeded.
    EXPECT_EQ(ventorelle::test::read_file(agent.work() / "temp.bin"), firmware);

    reply = ask(peer, server_frame(command, 6));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, agent_frame(command, 2, text("SUCCESS")));
    EXPECT_EQ(tool_runs().back(), std::string("\"") + (command == 3 ? "-MCU" : "-DSP") +
                                      "\" \"-u\" \"" + (agent.work() / "temp.bin").string() + "\"");
    EXPECT_EQ(ventorelle::test::read_file(capture_), firmware);
    EXPECT_FALSE(fs::exists(agent.work() / "temp.bin"));
    // The pass never reaches the debug log.
    EXPECT_EQ(agent.read("Ventorelle_Debug.log").find("m4927"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Processors, FirmwareUpdateTest, ::testing::Values(3, 4),
                         [](const auto &p) { return p.param == 3 ? "MCU" : "DSP"; });

TEST_F(SyncAgentTest, FailedDownloadIsAnsweredAndSupervisionResumes) {
    SyncPeer peer;
    DownloadPeer download; // serves nothing: 404
    use_ports(peer.port(), download.port());
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_connected(20s));
    ASSERT_TRUE(peer.wait_frame(20s));

    auto reply = ask(peer, server_frame(3, 1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, agent_frame(3, 2, text("ERROR_DOWNLOADING")));
    // A failed download leaves no file behind that a later install could pick up.
    EXPECT_FALSE(fs::exists(agent.work() / "temp.bin"));

    // Back on the one-second period: a closed link is re-established after
    // its draw (below 5 s) instead of ten minutes later.
    ASSERT_TRUE(reconnects_with_hello(peer));
}

TEST_F(SyncAgentTest, UnreachableServerIsTriedUntilItComesUp) {
    const std::uint16_t port = unused_loopback_port();
    use_ports(port, 1);
    ASSERT_GT(start(), 0);
    // The peer is created only after a logged failure, so the link that follows must come from a
    // later attempt.
    ASSERT_TRUE(AgentHarness::eventually([&] {
        return agent.read("Ventorelle_Debug.log").find("CLIENT_CONNECTION_ERROR") !=
               std::string::npos;
    }));

    ventorelle::test::SyncPeerOptions options;
    // The peer has to listen on the very port already written to the agent's settings.
    options.tls.port = port;
    SyncPeer peer(options);
    ASSERT_TRUE(peer.wait_connected(20s));
    auto hello = peer.wait_frame(20s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, agent_frame(5, 0, {}, true));

    // The server closes: the agent comes back with a new hello.
    ASSERT_TRUE(peer.close());
    // The first connection event was taken above, so this one can only be a new link.
    ASSERT_TRUE(peer.wait_connected(20s));
    hello = peer.wait_frame(20s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, agent_frame(5, 0, {}, true));
}

TEST_F(SyncAgentTest, WholeMessagesOnlyReachTheCommandHandling) {
    SyncPeer peer;
    use_ports(peer.port(), 1);
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_frame(20s));

    // A request split over several deliveries is answered once, whole.
    ASSERT_TRUE(peer.send_split(3, server_frame(1, 0)));
    auto reply = peer.wait_frame(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, agent_frame(1, 0, {1, 2, 2, 2}));

    // Messages one byte short or long are dropped, not answered.
    Bytes shorter = server_frame(2, 0, text("EB0000080000000001"));
    // A whole message is 256 bytes, so these two have 255 and 257, the sizes the log lines below
    // name.
    shorter.pop_back();
    Bytes longer = server_frame(2, 0, text("EB0000080000000001"));
    longer.push_back(0);
    // Compared with the count afterwards, because the agent may have run the tool before this
    // point.
    const auto runs_before = tool_runs().size();
    ASSERT_TRUE(peer.send_frame(shorter));
    ASSERT_TRUE(peer.send_frame(longer));
    // Also serves as a barrier: a reply to either bad message would arrive ahead of this one, and
    // would have replaced the version reply as the message to resend.
    ASSERT_TRUE(peer.send_frame(server_frame(0, 0))); // resends the version reply
    reply = peer.wait_frame(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, agent_frame(1, 0, {1, 2, 2, 2}));
    EXPECT_EQ(tool_runs().size(), runs_before);
    const std::string log = agent.read("Ventorelle_Debug.log");
    EXPECT_NE(log.find("Dropped a message of 255 bytes"), std::string::npos);
    EXPECT_NE(log.find("Dropped a message of 257 bytes"), std::string::npos);
}

// A command 3 or 4 with a sub-state the agent ignores is not answered, yet
// rewrites the header of the send message; a command 0 or an unknown command
// carrying sub-state 7 or 8 must not send that never-sent frame (nor
// anything else): the next frame is the reply to the next request.
struct SilentAfterIgnored {
    // Sent first: gets no answer but changes the header of the send message.
    int ignored_command, ignored_sub_state;
    // Sent second: must not put that changed message on the wire.
    int silent_command, silent_sub_state;
};

TEST_F(SyncAgentTest, SilentCommandsNeverSendANewFrame) {
    SyncPeer peer;
    use_ports(peer.port(), 1);
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(peer.wait_frame(20s)); // hello

    const Bytes version = agent_frame(1, 0, {1, 2, 2, 2});
    for (const SilentAfterIgnored c :
         {SilentAfterIgnored{4, 2, 0, 7}, SilentAfterIgnored{3, 8, 0, 8},
          SilentAfterIgnored{3, 7, 200, 7}, SilentAfterIgnored{4, 255, 9, 8}}) {
        SCOPED_TRACE(testing::Message() << "command " << c.ignored_command << " sub-state "
                                        << c.ignored_sub_state << ", then command "
                                        << c.silent_command << " sub-state " << c.silent_sub_state);
        ASSERT_TRUE(peer.send_frame(server_frame(c.ignored_command, c.ignored_sub_state)));
        ASSERT_TRUE(peer.send_frame(server_frame(c.silent_command, c.silent_sub_state)));
        // Neither earlier frame is waited for; had one been answered, that answer would be read
        // here and differ from the version. The version reply also refills the send message, so
        // each round starts from the same state.
        auto reply = ask(peer, server_frame(1, 0));
        ASSERT_TRUE(reply);
        EXPECT_EQ(ventorelle::test::to_hex(*reply), ventorelle::test::to_hex(version));
    }
}

// The parameter is the signal that stops the agent.
class StopWhileConnectedTest : public SyncAgentTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopWhileConnectedTest, OrderlyStopClearsTheLinkFlagsAndKeepsTheLock) {
    SyncPeer peer;
    use_ports(peer.port(), 1);
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(peer.wait_frame(20s));
    // Both flags must be seen set first, or finding them cleared at the end would not prove that
    // the stop cleared them.
    ASSERT_TRUE(AgentHarness::eventually(
        [&] { return agent.read("Ventorelle_UserData.json") == user_data(true, true); }));

    ASSERT_EQ(::kill(pid, GetParam()), 0);
    auto end = agent.wait_daemon_end(pid, 20s);
    ASSERT_TRUE(end);
    // False if the signal itself had killed the process, which is the default action for both
    // signals.
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->exit_status, 0);
    EXPECT_EQ(agent.read("Ventorelle_UserData.json"), user_data(false, false));
    // The file stays after the end and still holds the pid of the ended daemon, with no newline.
    EXPECT_EQ(agent.read(".Ventorelle-lock"), std::to_string(pid));
    const std::string log = agent.read("Ventorelle_Debug.log");
    EXPECT_NE(log.find("Disconnecting Ventorelle client..."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileConnectedTest, ::testing::Values(SIGINT, SIGUSR1),
                         [](const auto &p) { return p.param == SIGINT ? "SIGINT" : "SIGUSR1"; });

TEST_F(SyncAgentTest, StopIsPromptInUpdatingMode) {
    // After a download the agent supervises only every 600 s; a stop must
    // still end it at once.
    SyncPeer peer;
    DownloadPeer download;
    download.set_file("mcu", 260, Bytes(1000, 7));
    use_ports(peer.port(), download.port());
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(peer.wait_frame(20s));
    // No install follows, so the agent is still in updating mode when the signal comes.
    auto reply = ask(peer, server_frame(3, 1));
    ASSERT_TRUE(reply);
    ASSERT_EQ(*reply, agent_frame(3, 2, text("DOWNLOAD_OK")));
    std::this_thread::sleep_for(2s); // past the tick that enters the 600 s period

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    // The 20 s limit is far below the 600 s period, so a stop that waited for the next tick would
    // fail here.
    auto end = agent.wait_daemon_end(pid, 20s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exit_status, 0);
}

} // namespace
