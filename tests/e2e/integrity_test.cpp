// Firmware integrity and untrusted input, with the shipped binary: only an
// image downloaded whole in this run is installed, and only on the processor
// it was downloaded for; a work folder that another user could change stops
// the start; what others plant in a trusted folder is left alone without
// hanging the agent; a bad client identity or settings file that is not a
// regular file is a bad setting.
#include "agent_frames.h"
#include "agent_harness.h"
#include "tests/support/download_peer.h"
#include "tests/support/pki.h"
#include "tests/support/sync_peer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::e2e::AgentHarness;
using ventorelle::test::DownloadPeer;
using ventorelle::test::Pki;
using ventorelle::test::SyncPeer;
namespace pki_file = ventorelle::test::pki_file;

namespace {

using namespace ventorelle::e2e;

// A uid that owns nothing on the machine: a stranger's.
constexpr uid_t kStranger = 65534;
constexpr std::size_t kFileSize = 4096;
constexpr const char *kNoDownload = "UPDATE_REFUSED: no firmware was downloaded for this update";
constexpr const char *kOtherProcessor =
    "UPDATE_REFUSED: the downloaded firmware is for the other processor";
constexpr const char *kChanged = "UPDATE_REFUSED: the firmware file changed after its download";

bool exists_at(const fs::path &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

Bytes image(std::uint8_t seed) {
    Bytes b(kFileSize);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return b;
}

Bytes be32(std::uint32_t v) {
    Bytes b(4);
    put32(b, 0, v);
    return b;
}

// The agent with a device (the simulated tool), a sync peer and a download
// peer on loopback.
class DeviceAgent : public ::testing::Test {
  protected:
    DeviceAgent() = default;
    DeviceAgent(const ventorelle::test::SyncPeerOptions &sync,
                const ventorelle::test::DownloadPeerOptions &download)
        : sync_(sync), download_(download) {}

    void SetUp() override {
        tool_log_ = agent.root() / "tool.log";
        capture_ = agent.root() / "installed.bin";
        std::ofstream(agent.root() / "device.profile")
            << "serial = " << kSerial << "\nlog = " << tool_log_.string()
            << "\ncapture = " << capture_.string() << "\n";
        agent.set_env("VENTORELLE_DEVICE_TOOL", ZR5_SIM_TOOL_PATH);
        agent.set_env("ZR5_SIM_PROFILE", (agent.root() / "device.profile").string());
        agent.set_env("SSL_CERT_FILE", Pki::shared().trust_bundle().string());
        download_.set_file("mcu", 260, image(3));
        download_.set_file("dsp", 260, image(4));
        agent.write_settings("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                             "sync_server_port = " +
                             std::to_string(sync_.port()) +
                             "\ndownload_port = " + std::to_string(download_.port()) + "\n");
    }

    // Tool runs that installed something.
    std::size_t installs() const {
        std::ifstream in(tool_log_);
        std::size_t n = 0;
        for (std::string l; std::getline(in, l);) {
            n += l.find("\"-u\"") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    fs::path temp() const { return agent.work() / "temp.bin"; }

    // Starts the agent, asks it for the MCU file of kFileSize bytes and
    // returns the answer's payload as the agent would send it (empty when
    // anything on the way failed).
    Bytes download_once() {
        if (!download_.serve_files() || agent.launch({"-d"}).status != 0 ||
            !sync_.wait_frame(20s) || // the hello
            !sync_.send_frame(server_frame(3, 1, be32(kFileSize)))) {
            return {};
        }
        const auto reply = sync_.wait_frame(20s);
        if (!reply || (*reply)[10] != 3 || (*reply)[11] != 2) {
            return {};
        }
        const auto start =
            std::find_if(reply->begin() + 14, reply->end(), [](std::uint8_t b) { return b != 0; });
        return Bytes(start, reply->end());
    }

    AgentHarness agent;
    SyncPeer sync_;
    DownloadPeer download_;
    fs::path tool_log_;
    fs::path capture_;
};

// One request of the server and the answer the agent must give.
struct Step {
    int command;   // 3 the MCU, 4 the DSP
    int sub_state; // 1 download, 6 update
    std::uint32_t announced;
    const char *answer;
};

struct UpdateCase {
    const char *name;
    bool (*serve)(DownloadPeer &peer);
    void (*before_start)(const fs::path &work); // or nullptr
    std::vector<Step> steps;
    void (*after_first_step)(const fs::path &temp); // or nullptr
    int installed_seed; // seed of the image the tool installed, -1 for none
    std::string log_line;
};

void PrintTo(const UpdateCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdateIntegrityTest : public DeviceAgent, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateIntegrityTest, InstallsOnlyWhatThisRunDownloadedWholeForThatProcessor) {
    const UpdateCase &c = GetParam();
    ASSERT_TRUE(c.serve(download_));
    if (c.before_start != nullptr) {
        agent.make_work_dir();
        c.before_start(agent.work());
    }
    const auto launched = agent.launch({"-d"});
    ASSERT_EQ(launched.status, 0) << launched.stderr;
    ASSERT_TRUE(sync_.wait_frame(20s)); // the hello
    EXPECT_FALSE(exists_at(temp()));

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        ASSERT_TRUE(sync_.send_frame(server_frame(s.command, s.sub_state, be32(s.announced))));
        const auto reply = sync_.wait_frame(20s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, agent_frame(s.command, 2, text(s.answer)));
        if (std::string(s.answer) != "DOWNLOAD_OK") {
            // Nothing is left for an update to install.
            EXPECT_FALSE(exists_at(temp()));
        }
        if (i == 0 && c.after_first_step != nullptr) {
            c.after_first_step(temp());
        }
    }

    EXPECT_EQ(installs(), c.installed_seed < 0 ? 0U : 1U);
    if (c.installed_seed >= 0) {
        EXPECT_EQ(ventorelle::test::read_file(capture_),
                  image(static_cast<std::uint8_t>(c.installed_seed)));
    }
    const std::string log = agent.read("Ventorelle_Debug.log");
    EXPECT_EQ(count(log, c.log_line), 1U) << log;
    EXPECT_EQ(log.find("m4927"), std::string::npos) << "the download pass is in the log";
}

bool serve_files(DownloadPeer &p) {
    return p.serve_files();
}

void plant_temp_bin(const fs::path &work) {
    ventorelle::test::write_file(work / "temp.bin", image(3));
}

void change_one_byte(const fs::path &temp) {
    Bytes b = ventorelle::test::read_file(temp);
    b[10] ^= 1;
    ventorelle::test::write_file(temp, b);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpdateIntegrityTest,
    ::testing::Values(
        UpdateCase{"truncated_chunked_body",
                   [](DownloadPeer &p) { return p.serve_chunked_cut(1500); },
                   nullptr,
                   {{3, 1, 0, "ERROR_DOWNLOADING"}, {3, 6, 0, kNoDownload}},
                   nullptr,
                   -1,
                   "Download failed: chunked body ended without its last chunk after 1500 bytes"},
        UpdateCase{"close_delimited_body_cut",
                   [](DownloadPeer &p) { return p.serve_close_delimited_cut(1500); },
                   nullptr,
                   {{3, 1, kFileSize, "ERROR_DOWNLOADING"}, {3, 6, 0, kNoDownload}},
                   nullptr,
                   -1,
                   "Download failed: received 1500 bytes, the server announced 4096"},
        UpdateCase{"close_delimited_body_without_announced_size",
                   [](DownloadPeer &p) { return p.serve_close_delimited(); },
                   nullptr,
                   {{4, 1, 0, "ERROR_DOWNLOADING"}},
                   nullptr,
                   -1,
                   "Download failed: body of 4096 bytes ended by a close, and no file size was "
                   "announced"},
        UpdateCase{"content_length_0",
                   [](DownloadPeer &p) {
                       p.set_file("mcu", 260, {});
                       return p.serve_files();
                   },
                   nullptr,
                   {{3, 1, 0, "ERROR_DOWNLOADING"}, {3, 6, 0, kNoDownload}},
                   nullptr,
                   -1,
                   "Download failed: empty file"},
        UpdateCase{"announced_size_mismatch",
                   serve_files,
                   nullptr,
                   {{4, 1, kFileSize + 1, "ERROR_DOWNLOADING"}, {4, 6, 0, kNoDownload}},
                   nullptr,
                   -1,
                   "Download failed: received 4096 bytes, the server announced 4097"},
        UpdateCase{"failed_download_removes_the_earlier_image",
                   serve_files,
                   nullptr,
                   {{3, 1, kFileSize, "DOWNLOAD_OK"},
                    {3, 1, kFileSize - 1, "ERROR_DOWNLOADING"},
                    {3, 6, 0, kNoDownload}},
                   nullptr,
                   -1,
                   "Update -MCU not run: " + std::string(kNoDownload)},
        UpdateCase{"cross_processor_update",
                   serve_files,
                   nullptr,
                   {{4, 1, kFileSize, "DOWNLOAD_OK"}, {3, 6, 0, kOtherProcessor}},
                   nullptr,
                   -1,
                   "Update -MCU not run: " + std::string(kOtherProcessor)},
        UpdateCase{"update_without_download",
                   serve_files,
                   nullptr,
                   {{4, 6, 0, kNoDownload}},
                   nullptr,
                   -1,
                   "Update -DSP not run: " + std::string(kNoDownload)},
        UpdateCase{"stale_temp_bin_at_start",
                   serve_files,
                   plant_temp_bin,
                   {{3, 6, 0, kNoDownload}},
                   nullptr,
                   -1,
                   "Update -MCU not run: " + std::string(kNoDownload)},
        UpdateCase{"temp_bin_changed_between_download_and_update",
                   serve_files,
                   nullptr,
                   {{3, 1, kFileSize, "DOWNLOAD_OK"}, {3, 6, 0, kChanged}},
                   change_one_byte,
                   -1,
                   "Update -MCU not run: " + std::string(kChanged)},
        // The sound cases, through the same steps.
        UpdateCase{"whole_chunked_body_is_installed",
                   [](DownloadPeer &p) { return p.serve_chunked(1000); },
                   nullptr,
                   {{4, 1, 0, "DOWNLOAD_OK"}, {4, 6, 0, "SUCCESS"}},
                   nullptr,
                   4,
                   " http_request:Download completed and saved"},
        // A compressed body is not the file, whatever its size.
        UpdateCase{"gzip_content_encoding",
                   [](DownloadPeer &p) { return p.serve_gzip(); },
                   nullptr,
                   {{3, 1, 0, "ERROR_DOWNLOADING"}, {3, 6, 0, kNoDownload}},
                   nullptr,
                   -1,
                   "Download failed: response with Content-Encoding gzip"},
        // The library takes an interim answer for the final one and offers
        // no way to skip it: the download fails, and nothing is installed.
        UpdateCase{"interim_answers_before_the_file",
                   [](DownloadPeer &p) { return p.serve_interim(); },
                   nullptr,
                   {{3, 1, kFileSize, "ERROR_DOWNLOADING"}, {3, 6, 0, kNoDownload}},
                   nullptr,
                   -1,
                   "Download failed: status 100"},
        UpdateCase{"close_delimited_body_of_the_announced_size_is_installed",
                   [](DownloadPeer &p) { return p.serve_close_delimited(); },
                   nullptr,
                   {{3, 1, kFileSize, "DOWNLOAD_OK"}, {3, 6, 0, "SUCCESS"}},
                   nullptr,
                   3,
                   " http_request:Download completed and saved"}),
    [](const auto &p) { return std::string(p.param.name); });

std::string lower(std::string_view text) {
    std::string l(text);
    std::transform(l.begin(), l.end(), l.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return l;
}

// The download asks for the file as it is, so that nothing on the way
// compresses it.
TEST_F(DeviceAgent, DownloadAsksForTheFileUncompressed) {
    EXPECT_EQ(download_once(), text("DOWNLOAD_OK"));
    const auto asked = download_.process().wait_line([](std::string_view l) {
        return l.starts_with("HEADER ") && lower(l).find(" accept-encoding:") != std::string::npos;
    });
    ASSERT_TRUE(asked);
    EXPECT_TRUE(lower(*asked).ends_with(" accept-encoding: identity")) << *asked;
}

// A system policy that would allow anything: TLS 1.0, SHA-1 suites.
void write_permissive_policy(const fs::path &at) {
    std::ofstream(at) << "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n"
                         "[ssl_sect]\nsystem_default = system_default_sect\n"
                         "[system_default_sect]\nMinProtocol = TLSv1\n"
                         "CipherString = DEFAULT@SECLEVEL=0\n";
}

ventorelle::test::SyncPeerOptions legacy_sync() {
    ventorelle::test::SyncPeerOptions o;
    o.tls.legacy_tls = true;
    return o;
}

ventorelle::test::DownloadPeerOptions legacy_download() {
    ventorelle::test::DownloadPeerOptions o;
    o.tls.legacy_tls = true;
    return o;
}

// The agent under a permissive policy, with the sync peer, the download peer
// or both limited to TLS 1.0 and 1.1: the agent's own floor must refuse them.
class TlsFloorLink : public DeviceAgent {
  protected:
    TlsFloorLink() : DeviceAgent(legacy_sync(), {}) {}
    void SetUp() override {
        DeviceAgent::SetUp();
        write_permissive_policy(agent.root() / "permissive.cnf");
        agent.set_env("OPENSSL_CONF", (agent.root() / "permissive.cnf").string());
    }
};

class TlsFloorDownload : public DeviceAgent {
  protected:
    TlsFloorDownload() : DeviceAgent({}, legacy_download()) {}
    void SetUp() override {
        DeviceAgent::SetUp();
        write_permissive_policy(agent.root() / "permissive.cnf");
        agent.set_env("OPENSSL_CONF", (agent.root() / "permissive.cnf").string());
    }
};

TEST_F(TlsFloorLink, OldTlsServerNeverGetsTheLink) {
    const auto launched = agent.launch({"-d"});
    ASSERT_EQ(launched.status, 0) << launched.stderr;
    // Attempts go on and fail; none of them becomes a link.
    EXPECT_TRUE(AgentHarness::eventually(
        [&] { return count(agent.read("Ventorelle_Debug.log"), "CONNECTION_ERROR") >= 2; }, 30s))
        << agent.read("Ventorelle_Debug.log");
    EXPECT_FALSE(sync_.wait_connected(1s));
    EXPECT_FALSE(sync_.wait_frame(1s));
}

TEST_F(TlsFloorDownload, OldTlsServerNeverServesTheFirmware) {
    EXPECT_EQ(download_once(), text("ERROR_DOWNLOADING"));
    EXPECT_TRUE(download_.wait_tls_error(5s));
    EXPECT_FALSE(download_.wait_request(1s));
    EXPECT_FALSE(exists_at(temp()));
}

// An upgrade answered with an extension the agent never offered fails the
// attempt; the normal path tries again and links once the server behaves.
TEST_F(DeviceAgent, UpgradeWithAnExtensionNotOfferedIsRefused) {
    ASSERT_TRUE(sync_.choose_extension("permessage-deflate"));
    const auto launched = agent.launch({"-d"});
    ASSERT_EQ(launched.status, 0) << launched.stderr;
    const std::string refused =
        "Upgrade refused: the server chose the extension \"permessage-deflate\", which was not "
        "offered";
    ASSERT_TRUE(AgentHarness::eventually(
        [&] { return count(agent.read("Ventorelle_Debug.log"), refused) >= 2; }, 30s))
        << agent.read("Ventorelle_Debug.log");
    // The server saw its side of the upgrade complete, but no hello came.
    EXPECT_FALSE(sync_.wait_frame(1s));
    ASSERT_TRUE(sync_.choose_extension(""));
    EXPECT_TRUE(sync_.wait_frame(70s)); // the hello, on a later attempt
}

// Text messages: valid UTF-8 is handled as before; anything else fails the
// link with close code 1007 and is never handled as a command. The server
// answers the close with a reason of its own; the next link must not suffer
// from it.
struct TextCase {
    const char *name;
    Bytes message;
    bool handled;
};

void PrintTo(const TextCase &c, std::ostream *os) {
    *os << c.name;
}

class TextMessageTest : public DeviceAgent, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextMessageTest, ValidUtf8IsHandledAnythingElseFailsTheLink) {
    const TextCase &c = GetParam();
    const auto launched = agent.launch({"-d"});
    ASSERT_EQ(launched.status, 0) << launched.stderr;
    const auto first = sync_.wait_connected(20s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(sync_.wait_frame(20s)); // the hello
    ASSERT_TRUE(sync_.send_text(c.message));
    if (c.handled) {
        const auto reply = sync_.wait_frame(20s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, agent_frame(1, 0, {1, 2, 2, 2}));
        return;
    }
    const auto closed = sync_.wait_closed(20s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->connection, *first);
    EXPECT_EQ(closed->code, 1007) << "the close code for a message that is not UTF-8";
    // The next frame is the hello of a new link, not a reply.
    const auto next = sync_.wait_frame(70s);
    ASSERT_TRUE(next) << agent.read("Ventorelle_Debug.log");
    EXPECT_EQ(*next, hello_frame());
    EXPECT_EQ(count(agent.read("Ventorelle_Debug.log"),
                    "Text message with invalid UTF-8 from the server: link failed"),
              1U);
}

Bytes version_request_with(std::uint8_t last) {
    Bytes f = server_frame(1, 0);
    f.back() = last;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Wire, TextMessageTest,
                         ::testing::Values(TextCase{"valid_text_version_request",
                                                    server_frame(1, 0), true},
                                           TextCase{"invalid_byte_in_a_version_request",
                                                    version_request_with(0xFF), false},
                                           TextCase{"version_request_ending_in_mid_character",
                                                    version_request_with(0xC3), false}),
                         [](const auto &p) { return std::string(p.param.name); });

// The names and contents of a folder's files, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
    std::map<std::string, std::string> files;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        files[e.path().filename().string()] = {std::istreambuf_iterator<char>(in),
                                               std::istreambuf_iterator<char>()};
    }
    return files;
}

// Work folders that another user could change, made out of a trusted one in
// which a daemon already runs.
struct FolderCase {
    const char *name;
    void (*spoil)(const fs::path &work, const fs::path &root);
    const char *reason;
    bool needs_root;
    uid_t agent_uid = 0; // both agents run as this user; 0: as the test
};

void PrintTo(const FolderCase &c, std::ostream *os) {
    *os << c.name;
}

class UntrustedFolderTest : public ::testing::Test,
                            public ::testing::WithParamInterface<FolderCase> {
  protected:
    AgentHarness agent;
};

TEST_P(UntrustedFolderTest, StopsTheStartWithStatus73BeforeAnythingIsSignalledOrWritten) {
    const FolderCase &c = GetParam();
    if (c.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "giving the work folder to another user needs root";
    }
    if (std::string why_not; c.agent_uid != 0 && !agent.run_as(c.agent_uid, why_not)) {
        GTEST_SKIP() << why_not;
    }
    const auto first = agent.launch();
    ASSERT_EQ(first.status, 0) << first.stderr;
    const auto earlier = agent.lock_pid();
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(
        AgentHarness::eventually([&] { return !agent.read("Ventorelle_UserData.json").empty(); }));

    c.spoil(agent.work(), agent.root());
    // What another user planted for the next update request.
    ventorelle::test::write_file(agent.work() / "temp.bin", image(9));
    const auto before = snapshot(agent.work());

    const auto r = agent.launch();

    EXPECT_EQ(r.status, 73);
    const std::string names = "Ventorelle: work folder " + agent.work().string() + " " + c.reason;
    EXPECT_EQ(r.stderr.rfind(names, 0), 0U) << r.stderr;
    EXPECT_EQ(std::count(r.stderr.begin(), r.stderr.end(), '\n'), 1) << r.stderr;
    EXPECT_NE(r.stderr.find("not started"), std::string::npos) << r.stderr;
    // Neither ended (single-instance step) nor asked to stop (take-over).
    EXPECT_TRUE(AgentHarness::running(*earlier));
    std::this_thread::sleep_for(1500ms); // past a tick of the earlier daemon
    EXPECT_TRUE(AgentHarness::running(*earlier));
    EXPECT_EQ(snapshot(agent.work()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UntrustedFolderTest,
    ::testing::Values(FolderCase{"owned_by_another_user",
                                 [](const fs::path &work, const fs::path &) {
                                     ASSERT_EQ(::chown(work.c_str(), kStranger, kStranger), 0);
                                 },
                                 "belongs to another user", true},
                      // Root's folder passes the checks above, but the agent's
                      // user cannot make its files there.
                      FolderCase{"not_writable_by_the_agents_user",
                                 [](const fs::path &work, const fs::path &) {
                                     ASSERT_EQ(::chown(work.c_str(), 0, 0), 0);
                                 },
                                 "cannot be written by this user (uid 65534): Permission denied",
                                 true, kStranger},
                      FolderCase{"symbolic_link",
                                 [](const fs::path &work, const fs::path &root) {
                                     fs::rename(work, root / "real-work");
                                     fs::create_directory_symlink(root / "real-work", work);
                                 },
                                 "is a symbolic link", false},
                      FolderCase{"writable_by_all",
                                 [](const fs::path &work, const fs::path &) {
                                     fs::permissions(work, fs::perms(0777));
                                 },
                                 "is writable by all users", false},
                      FolderCase{"writable_by_all_and_sticky",
                                 [](const fs::path &work, const fs::path &) {
                                     fs::permissions(work, fs::perms(01777));
                                 },
                                 "is writable by all users", false},
                      FolderCase{"writable_by_its_group",
                                 [](const fs::path &work, const fs::path &) {
                                     fs::permissions(work, fs::perms(0775));
                                 },
                                 "is writable by its group", false}),
    [](const auto &p) { return std::string(p.param.name); });

// The parent of a process, from /proc/<pid>/stat, or 0.
pid_t parent_of(const std::string &pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return static_cast<pid_t>(parent);
}

// The daemons of this test: processes named Ventorelle that this process
// adopted (a device tool run is also named so until its program starts, but
// its parent is the daemon).
std::vector<pid_t> agents() {
    std::vector<pid_t> found;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream comm(e.path() / "comm");
        std::string command;
        std::getline(comm, command);
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (command == "Ventorelle" && parent_of(name) == ::getpid() &&
            AgentHarness::running(pid)) {
            found.push_back(pid);
        }
    }
    return found;
}

// Whether the process has a descriptor open on the path.
bool holds_open(pid_t pid, const fs::path &path) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(e.path(), ec) == path) {
            return true;
        }
    }
    return false;
}

// What another user could plant at one of the agent's names in a trusted
// folder: the start neither hangs nor touches it, and the daemon runs.
struct PlantCase {
    const char *name;
    const char *at;
    void (*plant)(const fs::path &at, const fs::path &victim);
    fs::file_type stays;
    const char *launcher_says; // a line the launcher writes, or nullptr
    bool needs_root;
};

void PrintTo(const PlantCase &c, std::ostream *os) {
    *os << c.name;
}

class PlantedFileTest : public ::testing::Test, public ::testing::WithParamInterface<PlantCase> {
  protected:
    AgentHarness agent;
};

TEST_P(PlantedFileTest, IsLeftAloneAndTheAgentRuns) {
    const PlantCase &c = GetParam();
    if (c.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "planting a file of another user needs root";
    }
    agent.make_work_dir();
    const fs::path at = agent.work() / c.at;
    const fs::path victim = agent.root() / "victim";
    std::ofstream(victim) << "precious";
    c.plant(at, victim);

    const auto started = std::chrono::steady_clock::now();
    const auto r = agent.launch({"-d"});
    // A blocked open would hold the launcher until the confirmation's 2 s
    // alarm, or for good.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(r.status, 0);
    if (c.launcher_says != nullptr) {
        EXPECT_NE(r.stderr.find(c.launcher_says), std::string::npos) << r.stderr;
    } else {
        EXPECT_EQ(r.stderr, "");
    }
    // The daemon runs: its sync thread starts (and opens its debug log
    // first), or, with no log of its own, ticks: each tick rewrites the
    // user-data file.
    if (std::string(c.at) == "Ventorelle_Debug.log") {
        const fs::path user_data = agent.work() / "Ventorelle_UserData.json";
        ASSERT_TRUE(AgentHarness::eventually([&] { return fs::is_regular_file(user_data); }));
        const auto first = fs::last_write_time(user_data);
        EXPECT_TRUE(
            AgentHarness::eventually([&] { return fs::last_write_time(user_data) != first; }));
    } else {
        EXPECT_TRUE(AgentHarness::eventually([&] {
            return agent.read("Ventorelle_Debug.log").find("Ventorelle client is running") !=
                   std::string::npos;
        }));
    }
    EXPECT_EQ(fs::symlink_status(at).type(), c.stays);
    EXPECT_EQ(ventorelle::test::read_text(victim), "precious");
    if (c.stays == fs::file_type::regular) {
        EXPECT_EQ(ventorelle::test::read_text(at), "precious");
    }
    // Not even kept open: a FIFO held as the debug log would stall the
    // daemon once its buffer is full.
    const auto daemons = agents();
    EXPECT_EQ(daemons.size(), 1U);
    for (pid_t pid : daemons) {
        EXPECT_FALSE(holds_open(pid, at)) << "the daemon holds " << at;
        EXPECT_FALSE(holds_open(pid, victim)) << "the daemon holds " << victim;
    }
}

void plant_fifo(const fs::path &at, const fs::path &) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
}

void plant_folder(const fs::path &at, const fs::path &) {
    fs::create_directory(at);
}

void plant_link(const fs::path &at, const fs::path &victim) {
    fs::create_symlink(victim, at);
}

void plant_foreign_file(const fs::path &at, const fs::path &) {
    std::ofstream(at) << "precious";
    ASSERT_EQ(::chown(at.c_str(), kStranger, kStranger), 0);
    ::chmod(at.c_str(), 0666);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedFileTest,
    ::testing::Values(PlantCase{"fifo_at_the_version_file", "Ventorelle_Version.json", plant_fifo,
                                fs::file_type::fifo, nullptr, false},
                      PlantCase{"fifo_at_the_user_data_file", "Ventorelle_UserData.json",
                                plant_fifo, fs::file_type::fifo, nullptr, false},
                      PlantCase{"fifo_at_the_debug_log", "Ventorelle_Debug.log", plant_fifo,
                                fs::file_type::fifo, nullptr, false},
                      PlantCase{"fifo_at_the_lock_file", ".Ventorelle-lock", plant_fifo,
                                fs::file_type::fifo, "unable to create lock file", false},
                      PlantCase{"folder_at_the_user_data_file", "Ventorelle_UserData.json",
                                plant_folder, fs::file_type::directory, nullptr, false},
                      PlantCase{"link_at_the_debug_log", "Ventorelle_Debug.log", plant_link,
                                fs::file_type::symlink, nullptr, false},
                      PlantCase{"file_of_another_user_at_the_version_file",
                                "Ventorelle_Version.json", plant_foreign_file,
                                fs::file_type::regular, nullptr, true}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(FileModes, AreSetOnTheOpenedFilesWhateverTheUmaskAndEarlierMode) {
    AgentHarness agent;
    agent.make_work_dir();
    for (const char *name : {"Ventorelle_Version.json", "Ventorelle_UserData.json",
                             "Ventorelle_Debug.log", ".Ventorelle-lock"}) {
        std::ofstream(agent.work() / name) << "old";
        fs::permissions(agent.work() / name, fs::perms(0666));
    }
    const mode_t old = ::umask(0);
    const auto r = agent.launch({"-d"});
    ::umask(old);
    ASSERT_EQ(r.status, 0) << r.stderr;
    ASSERT_TRUE(AgentHarness::eventually([&] {
        return agent.read("Ventorelle_Debug.log").find("Ventorelle client is running") !=
               std::string::npos;
    }));
    ASSERT_TRUE(AgentHarness::eventually([&] {
        return agent.read("Ventorelle_UserData.json").find("Serial_Number") != std::string::npos;
    }));
    const std::map<std::string, fs::perms> expected{{"Ventorelle_Version.json", fs::perms(0644)},
                                                    {"Ventorelle_UserData.json", fs::perms(0644)},
                                                    {"Ventorelle_Debug.log", fs::perms(0600)},
                                                    {".Ventorelle-lock", fs::perms(0640)}};
    for (const auto &[name, perms] : expected) {
        EXPECT_EQ(fs::status(agent.work() / name).permissions(), perms) << name;
    }
}

// Settings that name a bad client identity, or files that are not regular
// files: refused at start like any bad setting, without blocking.
struct SettingsCase {
    const char *name;
    // Lays out what the case needs and returns the settings text, or an
    // empty text when it replaced the settings file itself.
    std::string (*lay_out)(const fs::path &root, const fs::path &settings);
    std::string problem;
};

void PrintTo(const SettingsCase &c, std::ostream *os) {
    *os << c.name;
}

std::string with_identity(const fs::path &cert, const fs::path &key) {
    return "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
           "download_pass = hunter\nclient_cert_file = " +
           cert.string() + "\nclient_key_file = " + key.string() + "\n";
}

class BadIdentityTest : public ::testing::Test, public ::testing::WithParamInterface<SettingsCase> {
  protected:
    AgentHarness agent;
};

TEST_P(BadIdentityTest, RefusedWithOneLineAndStatus78) {
    const SettingsCase &c = GetParam();
    const std::string text = c.lay_out(agent.root(), agent.settings_file());
    if (!text.empty()) {
        agent.write_settings(text);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto r = agent.launch();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.stderr.rfind("Ventorelle: " + agent.settings_file().string(), 0), 0U) << r.stderr;
    EXPECT_NE(r.stderr.find(c.problem), std::string::npos) << r.stderr;
    EXPECT_EQ(std::count(r.stderr.begin(), r.stderr.end(), '\n'), 1) << r.stderr;
    // No secret: neither the pass nor any of the key's text.
    EXPECT_EQ(r.stderr.find("hunter"), std::string::npos) << r.stderr;
    EXPECT_EQ(r.stderr.find("PRIVATE KEY"), std::string::npos) << r.stderr;
    EXPECT_FALSE(fs::exists(agent.work()));
}

fs::path pki(std::string_view name) {
    return Pki::shared().file(name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadIdentityTest,
    ::testing::Values(
        SettingsCase{"certificate_that_does_not_parse",
                     [](const fs::path &root, const fs::path &) {
                         std::ofstream(root / "cert.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                             "-----END CERTIFICATE-----\n";
                         return with_identity(root / "cert.pem", pki(pki_file::kClientKey));
                     },
                     ":4: client_cert_file \""},
        SettingsCase{"key_that_does_not_parse",
                     [](const fs::path &root, const fs::path &) {
                         std::ofstream(root / "key.pem") << "not a key\n";
                         return with_identity(pki(pki_file::kClientCert), root / "key.pem");
                     },
                     "key.pem\" is not an unencrypted PEM private key"},
        SettingsCase{"key_not_matching_the_certificate",
                     [](const fs::path &, const fs::path &) {
                         return with_identity(pki(pki_file::kClientCert),
                                              pki(pki_file::kClientOtherKey));
                     },
                     ":5: client_key_file \"" + pki(pki_file::kClientOtherKey).string() +
                         "\" does not belong to the certificate of client_cert_file"},
        SettingsCase{"settings_file_is_a_fifo",
                     [](const fs::path &, const fs::path &settings) {
                         fs::remove(settings);
                         ::mkfifo(settings.c_str(), 0600);
                         return std::string();
                     },
                     ": cannot read settings file: not a regular file"},
        SettingsCase{"key_file_is_a_fifo",
                     [](const fs::path &root, const fs::path &) {
                         ::mkfifo((root / "key.pem").c_str(), 0600);
                         return with_identity(pki(pki_file::kClientCert), root / "key.pem");
                     },
                     "key.pem\": not a regular file"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
