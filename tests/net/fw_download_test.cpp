// The firmware download against the HTTPS download peer on loopback: the path
// it asks for, the bytes it stores, every way it fails, the TLS policy of its
// context and the lines it logs.
#include "fileio/file_io.h"
#include "fileio/firmware_state.h"
#include "fileio/sha256.h"
#include "net/command/firmware_steps.h"
#include "net/download/fw_download.h"
#include "net/settings/identity_holder.h"
#include "net/settings/settings.h"
#include "state/agent_log.h"
#include "state/agent_status.h"
#include "state/app_data.h"
#include "state/outcome_words.h"
#include "state/record_text.h"

#include "tests/net/stored_image.h"
#include "tests/support/download_peer.h"
#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ventorelle::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pass of the settings' form that no library line holds by chance.
constexpr const char *kPass = "Qx7Kz";
// The classes the progress lines use: errors, library notices, agent lines.
constexpr int kProgressLevels = LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER;
// "-dfull": every class the agent's debug option can show, the library's
// info class included (its lines exist in debug builds of the library).
constexpr int kFullLevels = LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_INFO | LLL_USER;
static_assert(kFullLevels == 1039);

constexpr const char *kSavedLine = " http_request:Download completed and saved";
constexpr const char *kConnectionErrorLine = "Connection error";

// The work folder is read once per process, and OpenSSL has to see the trust
// bundle before the first context: both are set up once and kept.
struct ProcessSetup {
    TempDir work{"ventorelle-net-work"};
    ScopedEnv work_env{"VENTORELLE_WORK_DIR", work.path().string()};
    ScopedEnv trust{"SSL_CERT_FILE", Pki::shared().trust_bundle().string()};
};

// The temp firmware file, named after the work folder of the set-up.
const fs::path &temp_path() {
    static ProcessSetup setup;
    static const fs::path path = firmware::bin_temp_path_http();
    return path;
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    }
    return bytes;
}

bool present(const fs::path &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The message of each log line, without the library's time stamp, level
// letter or colour codes.
std::vector<std::string> log_messages(const std::string &log) {
    std::vector<std::string> messages;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::string plain;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\x1b') {
                i = line.find('m', i);
                if (i == std::string::npos) {
                    break;
                }
                continue;
            }
            plain += line[i];
        }
        // "[2025/01/31 12:00:00:1234] U: text"
        if (!plain.empty() && plain.front() == '[') {
            const auto close = plain.find("] ");
            if (close != std::string::npos && plain.size() >= close + 5 &&
                plain.compare(close + 3, 2, ": ") == 0) {
                plain.erase(0, close + 5);
            }
        }
        messages.push_back(plain);
    }
    return messages;
}

// Names each case of a table in test listings.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &p) {
    return p.param.name;
}

bool has_line(const std::string &log, const std::string &message) {
    const auto lines = log_messages(log);
    return std::find(lines.begin(), lines.end(), message) != lines.end();
}

// The agent's own progress lines, in order; the library's lines are left out.
std::vector<std::string> agent_lines(const std::string &log) {
    static const std::vector<std::string> fixed{
        "WSI created.", "Appending custom headers.", "HTTP transfer complete.", "Connection closed",
        kSavedLine,     kConnectionErrorLine};
    std::vector<std::string> lines;
    for (const std::string &m : log_messages(log)) {
        if (m.rfind("Received ", 0) == 0 ||
            std::find(fixed.begin(), fixed.end(), m) != fixed.end()) {
            lines.push_back(m);
        }
    }
    return lines;
}

// A loopback port with no server behind it for the life of the object. Bound,
// so no one else gets it; either refusing connections or, listening but
// never accepting, taking them in silently.
class DeadPort {
  public:
    explicit DeadPort(bool accepts_silently) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            (accepts_silently && ::listen(fd_, 4) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            throw std::runtime_error("cannot reserve a loopback port");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~DeadPort() { ::close(fd_); }
    DeadPort(const DeadPort &) = delete;
    DeadPort &operator=(const DeadPort &) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

enum class Identity { kNone, kRight, kUntrusted, kMismatchedKey };

class FwDownload : public testing::Test {
  protected:
    void SetUp() override {
        fs::remove(temp_);
        AppData.zr5_model = 0;
        AppData.zr5_device_to_update = 0;
        AppData.zr5_file_downloaded = 0;
        job().announced_size = 0;
        set_agent_log_level(kProgressLevels);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove(temp_, ignored);
    }

    static void use_settings(std::uint16_t port, Identity identity = Identity::kNone) {
        const Pki &pki = Pki::shared();
        NetSettings s;
        s.sync_server_address = "127.0.0.1";
        s.server_host_name = "localhost";
        s.download_port = port;
        s.download_pass = kPass;
        switch (identity) {
        case Identity::kNone:
            break;
        case Identity::kRight:
            s.client_cert_pem = pki.client_cert_pem();
            s.client_key_pem = pki.client_key_pem();
            break;
        case Identity::kUntrusted:
            s.client_cert_pem = pki.text(pki_file::kUntrustedClientCert);
            s.client_key_pem = pki.text(pki_file::kUntrustedClientKey);
            break;
        case Identity::kMismatchedKey:
            s.client_cert_pem = pki.client_cert_pem();
            s.client_key_pem = pki.client_other_key_pem();
            break;
        }
        // Downloads present the sync thread's identity, which stands in here.
        static ClientIdentity in_use;
        in_use = ClientIdentity(s);
        set_download_identity(&in_use);
        install_net_settings(std::move(s));
    }

    struct Run {
        int result;
        std::string log;
    };

    // The download with its log lines captured. The model is the device's,
    // as the command handling passes it.
    static Run download(int device, unsigned model) {
        AppData.zr5_model = static_cast<std::int32_t>(model);
        testing::internal::CaptureStderr();
        const int result = request_http_fw_file(device, model);
        return {result, testing::internal::GetCapturedStderr()};
    }

    std::vector<std::uint8_t> stored() const { return read_file(temp_); }

    // The agent's job, which request_http_fw_file() fills.
    static FirmwareJob &job() { return firmware_job(); }

    const fs::path temp_ = temp_path();
};

// The path names the processor and the model's id, and carries the pass of
// the settings: the peer answers 403 to any other pass.
struct PathCase {
    const char *name;
    int device;
    unsigned model;
    const char *type;
    int id;
    friend void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }
};

class FwDownloadPath : public FwDownload, public testing::WithParamInterface<PathCase> {};

TEST_P(FwDownloadPath, RequestsTheModelsFileWithPassAndId) {
    const PathCase &c = GetParam();
    DownloadPeerOptions options;
    options.pass = kPass;
    DownloadPeer peer(options);
    const auto body = pattern(3000);
    peer.set_file(c.type, c.id, body);
    use_settings(peer.port());

    const Run run = download(c.device, c.model);

    EXPECT_EQ(run.result, 0) << run.log;
    EXPECT_EQ(peer.request_lines(),
              std::vector<std::string>{std::string("GET /api-download/?pass=") + kPass + "&type=" +
                                       c.type + "&id=" + std::to_string(c.id) + " HTTP/1.1"});
    EXPECT_EQ(stored(), body);
    EXPECT_TRUE(AppData_get_zr5_file_downloaded(&AppData));
    EXPECT_EQ(AppData_get_zr5_device_to_update(&AppData), c.device != 0);
    // The server's name is the TLS server name and the host; the library
    // gives the origin its scheme.
    const auto &lines = peer.process().lines();
    for (const char *line : {"HEADER 1 Host: localhost", "HEADER 1 Origin: https://localhost"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "TLS 1 sni=localhost client_cert=-"),
              lines.end());
}

INSTANTIATE_TEST_SUITE_P(Models, FwDownloadPath,
                         testing::Values(PathCase{"model52_dsp", 1, 52, "dsp", 260},
                                         PathCase{"model51_mcu", 0, 51, "mcu", 239},
                                         PathCase{"model53_mcu", 0, 53, "mcu", 259},
                                         PathCase{"model53_dsp", 1, 53, "dsp", 259}),
                         case_name<PathCase>);

TEST_F(FwDownload, ModelWithoutFirmwareMakesNoConnectionAndLogsNothing) {
    DownloadPeer peer;
    peer.set_file("mcu", 239, pattern(10));
    use_settings(peer.port());
    set_agent_log_level(kFullLevels);
    for (unsigned model : {0U, 50U, 54U, 239U}) {
        AppData.zr5_device_to_update = 0;
        const Run run = download(1, model);
        EXPECT_EQ(run.result, -1) << model;
        EXPECT_EQ(run.log, "") << model;
        // The processor is noted all the same.
        EXPECT_TRUE(AppData_get_zr5_device_to_update(&AppData)) << model;
        EXPECT_FALSE(present(temp_)) << model;
    }
    // The first connection the peer ever sees is the next real download's.
    set_agent_log_level(kProgressLevels);
    ASSERT_EQ(download(0, 51).result, 0);
    std::optional<std::string> tls = peer.process().wait_line("TLS ");
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->rfind("TLS 1 ", 0), 0U) << *tls;
    EXPECT_EQ(peer.request_lines().size(), 1U);
}

// Bodies up to the buffer's capacity arrive whole and byte-exact.
class FwDownloadSize : public FwDownload, public testing::WithParamInterface<std::size_t> {};

TEST_P(FwDownloadSize, StoresTheWholeBodyWithMode0600) {
    DownloadPeer peer;
    const auto body = pattern(GetParam());
    peer.set_file("dsp", 260, body);
    use_settings(peer.port());

    const Run run = download(1, 52);

    ASSERT_EQ(run.result, 0) << run.log;
    EXPECT_TRUE(stored() == body) << "stored " << stored().size() << " of " << body.size();
    struct stat st {};
    ASSERT_EQ(::lstat(temp_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    ASSERT_NE(firmware::fw_bin_rcv, nullptr);
    EXPECT_EQ(firmware::fw_bin_rcv, job().buffer.get());
    EXPECT_EQ(firmware::fw_bin_rcv->size, body.size());
    EXPECT_EQ(firmware::n, static_cast<std::int32_t>(body.size()));
    // The digest made as the pieces arrived is that of the file written, and
    // the operator's record names it.
    const auto written = sha256(stored());
    ASSERT_TRUE(written);
    EXPECT_EQ(job().sha256, written);
    const auto image = stored_image(job());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size, body.size());
    const auto outcome = agent_status().snapshot().last_download;
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->size, body.size());
    EXPECT_EQ(outcome->sha256, hex_text(*written));
}

INSTANTIATE_TEST_SUITE_P(Bodies, FwDownloadSize, testing::Values(1, 1024, 1000001));

TEST_F(FwDownload, BodyLongerThanTheBufferFailsAndWritesNoFile) {
    DownloadPeer peer;
    peer.set_file("dsp", 260, pattern(ventorelle::kFileIOCapacity + 1));
    use_settings(peer.port());

    const Run run = download(1, 52);

    EXPECT_EQ(run.result, -1);
    EXPECT_FALSE(present(temp_));
    EXPECT_FALSE(AppData_get_zr5_file_downloaded(&AppData));
    EXPECT_LE(firmware::n, static_cast<std::int32_t>(ventorelle::kFileIOCapacity));
    EXPECT_EQ(job().received, static_cast<std::size_t>(firmware::n));
    EXPECT_TRUE(has_line(run.log, "Firmware file larger than 1000001 bytes: download refused"))
        << run.log;
    EXPECT_FALSE(has_line(run.log, kSavedLine));
}

// The other ways a whole body can end: its last chunk, or a close after
// exactly the size that the download request announced.
struct FramingCase {
    const char *name;
    bool (*serve)(DownloadPeer &peer);
    std::size_t size;
    std::uint64_t announced;
    friend void PrintTo(const FramingCase &c, std::ostream *os) { *os << c.name; }
};

class FwDownloadFraming : public FwDownload, public testing::WithParamInterface<FramingCase> {};

TEST_P(FwDownloadFraming, WholeBodyIsStoredAndNotedForTheUpdate) {
    const FramingCase &c = GetParam();
    DownloadPeer peer;
    const auto body = pattern(c.size);
    peer.set_file("dsp", 260, body);
    ASSERT_TRUE(c.serve(peer));
    use_settings(peer.port());
    job().announced_size = c.announced;

    const Run run = download(1, 52);

    ASSERT_EQ(run.result, 0) << run.log;
    EXPECT_TRUE(stored() == body) << "stored " << stored().size() << " of " << body.size();
    EXPECT_TRUE(has_line(run.log, "HTTP transfer complete.")) << run.log;
    EXPECT_TRUE(has_line(run.log, kSavedLine)) << run.log;
    EXPECT_EQ(check_install(job(), Processor::dsp), InstallRefusal::none);
    EXPECT_EQ(check_install(job(), Processor::mcu), InstallRefusal::other_processor);
}

INSTANTIATE_TEST_SUITE_P(
    Framings, FwDownloadFraming,
    testing::Values(
        FramingCase{"chunked", [](DownloadPeer &p) { return p.serve_chunked(1000); }, 4096, 0},
        FramingCase{"chunked_with_announced_size",
                    [](DownloadPeer &p) { return p.serve_chunked(333); }, 4096, 4096},
        FramingCase{"chunked_single_byte", [](DownloadPeer &p) { return p.serve_chunked(1); }, 1,
                    0},
        FramingCase{"chunked_whole_buffer", [](DownloadPeer &p) { return p.serve_chunked(65536); },
                    ventorelle::kFileIOCapacity, 0},
        FramingCase{"content_length_with_announced_size",
                    [](DownloadPeer &p) { return p.serve_files(); }, 4096, 4096},
        FramingCase{"close_delimited_with_announced_size",
                    [](DownloadPeer &p) { return p.serve_close_delimited(); }, 4096, 4096}),
    case_name<FramingCase>);

// Every way the download can fail: -1, no file (not even the one an earlier
// download left), no line of success, at most one line saying why. A server
// that falls silent ends the download after the library's wait (about 15 s),
// not never.
enum class Serve {
    kFile,
    kMissingFile,
    kStatus500,
    kCutBody,
    kStalledBody, // the first piece, then nothing
    kRefused,     // nothing listens
    kSilent,      // connections are taken in and never answered
    kEmptyFile,   // status 200 with Content-Length 0
    kChunkedCut,  // chunked, cut in mid-chunk, no last chunk
    kCloseDelimited,
    kCloseDelimitedCut,
};

// How far the request got.
enum class Reach { kNothing, kRequest, kAnswer };

struct FailureCase {
    const char *name;
    Serve serve;
    ServerCert cert;
    ClientCertMode client_cert;
    Identity identity;
    Reach reach;
    bool connection_error_logged;
    // The size the download request announced; 0 for none.
    std::uint64_t announced = 0;
    // The reason that the one "Download failed: " line must give, if set.
    const char *why = nullptr;
    friend void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }
};

std::size_t count_lines_starting(const std::string &log, const std::string &start) {
    std::size_t count = 0;
    for (const std::string &m : log_messages(log)) {
        count += m.rfind(start, 0) == 0 ? 1 : 0;
    }
    return count;
}

class FwDownloadFailure : public FwDownload, public testing::WithParamInterface<FailureCase> {};

TEST_P(FwDownloadFailure, ReturnsMinusOneAndWritesNoFile) {
    const FailureCase &c = GetParam();
    std::optional<DownloadPeer> peer;
    std::optional<DeadPort> dead;
    std::uint16_t port = 0;
    if (c.serve == Serve::kRefused || c.serve == Serve::kSilent) {
        dead.emplace(c.serve == Serve::kSilent);
        port = dead->port();
    } else {
        DownloadPeerOptions options;
        options.tls.cert = c.cert;
        options.tls.client_cert = c.client_cert;
        peer.emplace(options);
        port = peer->port();
        if (c.serve == Serve::kEmptyFile) {
            peer->set_file("mcu", 239, {});
        } else if (c.serve != Serve::kMissingFile) {
            peer->set_file("mcu", 239, pattern(4096));
        }
        if (c.serve == Serve::kStatus500) {
            ASSERT_TRUE(peer->serve_status(500));
        } else if (c.serve == Serve::kCutBody) {
            ASSERT_TRUE(peer->serve_cut(1500));
        } else if (c.serve == Serve::kStalledBody) {
            ASSERT_TRUE(peer->serve_slow(1000, std::chrono::minutes(10)));
        } else if (c.serve == Serve::kChunkedCut) {
            ASSERT_TRUE(peer->serve_chunked_cut(1500));
        } else if (c.serve == Serve::kCloseDelimited) {
            ASSERT_TRUE(peer->serve_close_delimited());
        } else if (c.serve == Serve::kCloseDelimitedCut) {
            ASSERT_TRUE(peer->serve_close_delimited_cut(1500));
        }
    }
    use_settings(port, c.identity);
    // What an earlier download left must not survive a failed one.
    write_file(temp_, pattern(77));
    store_download(job(), Processor::mcu, pattern(77));
    ASSERT_EQ(check_install(job(), Processor::mcu), InstallRefusal::none);
    job().announced_size = c.announced;

    const Run run = download(0, 51);

    EXPECT_EQ(run.result, -1) << run.log;
    EXPECT_FALSE(present(temp_));
    EXPECT_EQ(check_install(job(), Processor::mcu), InstallRefusal::no_download);
    EXPECT_FALSE(AppData_get_zr5_file_downloaded(&AppData));
    EXPECT_FALSE(has_line(run.log, kSavedLine)) << run.log;
    EXPECT_EQ(has_line(run.log, kConnectionErrorLine), c.connection_error_logged) << run.log;
    // The agent's own judgement of an answer is one line saying why; a
    // failure before any answer has its own lines and none of these.
    const std::size_t why_lines = count_lines_starting(run.log, "Download failed: ");
    if (c.reach == Reach::kRequest) {
        EXPECT_LE(why_lines, 1U) << run.log;
    } else {
        EXPECT_EQ(why_lines, c.reach == Reach::kAnswer ? 1U : 0U) << run.log;
    }
    if (c.why != nullptr) {
        EXPECT_TRUE(has_line(run.log, std::string("Download failed: ") + c.why)) << run.log;
    }
    if (peer) {
        // The path and its pass reach only a server that passed the TLS checks
        // both ways.
        EXPECT_EQ(peer->request_lines().size(), c.reach == Reach::kNothing ? 0U : 1U);
    }
    if (c.reach == Reach::kAnswer) {
        // The server did answer: the failure is the agent's judgement.
        ASSERT_TRUE(peer->wait_sent());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FwDownloadFailure,
    testing::Values(
        FailureCase{"status_404_with_body", Serve::kMissingFile, ServerCert::kGood,
                    ClientCertMode::kNone, Identity::kNone, Reach::kAnswer, false},
        FailureCase{"status_500", Serve::kStatus500, ServerCert::kGood, ClientCertMode::kNone,
                    Identity::kNone, Reach::kAnswer, false},
        FailureCase{"body_cut_short", Serve::kCutBody, ServerCert::kGood, ClientCertMode::kNone,
                    Identity::kNone, Reach::kAnswer, false},
        FailureCase{"body_stalled", Serve::kStalledBody, ServerCert::kGood, ClientCertMode::kNone,
                    Identity::kNone, Reach::kRequest, false},
        FailureCase{"server_unreachable", Serve::kRefused, ServerCert::kGood, ClientCertMode::kNone,
                    Identity::kNone, Reach::kNothing, true},
        FailureCase{"server_silent", Serve::kSilent, ServerCert::kGood, ClientCertMode::kNone,
                    Identity::kNone, Reach::kNothing, true},
        FailureCase{"self_signed_server", Serve::kFile, ServerCert::kSelfSigned,
                    ClientCertMode::kNone, Identity::kNone, Reach::kNothing, true},
        FailureCase{"server_from_untrusted_ca", Serve::kFile, ServerCert::kUntrustedIssuer,
                    ClientCertMode::kNone, Identity::kNone, Reach::kNothing, true},
        FailureCase{"expired_server", Serve::kFile, ServerCert::kExpired, ClientCertMode::kNone,
                    Identity::kNone, Reach::kNothing, true},
        FailureCase{"server_for_other_host", Serve::kFile, ServerCert::kOtherHost,
                    ClientCertMode::kNone, Identity::kNone, Reach::kNothing, true},
        FailureCase{"client_cert_required_none_given", Serve::kFile, ServerCert::kGood,
                    ClientCertMode::kRequired, Identity::kNone, Reach::kNothing, true},
        FailureCase{"client_cert_required_untrusted_given", Serve::kFile, ServerCert::kGood,
                    ClientCertMode::kRequired, Identity::kUntrusted, Reach::kNothing, true},
        FailureCase{"empty_body", Serve::kEmptyFile, ServerCert::kGood, ClientCertMode::kNone,
                    Identity::kNone, Reach::kAnswer, false, 0, "empty file"},
        FailureCase{"chunked_body_cut_in_mid_chunk", Serve::kChunkedCut, ServerCert::kGood,
                    ClientCertMode::kNone, Identity::kNone, Reach::kAnswer, false, 0,
                    "chunked body ended without its last chunk after 1500 bytes"},
        FailureCase{"chunked_cut_although_the_size_was_announced", Serve::kChunkedCut,
                    ServerCert::kGood, ClientCertMode::kNone, Identity::kNone, Reach::kAnswer,
                    false, 1500, "chunked body ended without its last chunk after 1500 bytes"},
        FailureCase{"close_delimited_without_announced_size", Serve::kCloseDelimited,
                    ServerCert::kGood, ClientCertMode::kNone, Identity::kNone, Reach::kAnswer,
                    false, 0,
                    "body of 4096 bytes ended by a close, and no file size was "
                    "announced"},
        FailureCase{"close_delimited_cut", Serve::kCloseDelimitedCut, ServerCert::kGood,
                    ClientCertMode::kNone, Identity::kNone, Reach::kAnswer, false, 4096,
                    "received 1500 bytes, the server announced 4096"},
        FailureCase{"announced_size_larger", Serve::kFile, ServerCert::kGood, ClientCertMode::kNone,
                    Identity::kNone, Reach::kAnswer, false, 4097,
                    "received 4096 bytes, the server announced 4097"},
        FailureCase{"announced_size_smaller", Serve::kFile, ServerCert::kGood,
                    ClientCertMode::kNone, Identity::kNone, Reach::kAnswer, false, 4095,
                    "received 4096 bytes, the server announced 4095"},
        FailureCase{"content_length_cut_with_announced_size", Serve::kCutBody, ServerCert::kGood,
                    ClientCertMode::kNone, Identity::kNone, Reach::kAnswer, false, 4096,
                    "connection ended after 1500 of 4096 bytes"}),
    case_name<FailureCase>);

// A server certificate outside its dates: the outcome names its window and
// this machine's clock, as the link's cause does.
TEST_F(FwDownload, ExpiredServerCertificateNamesItsDatesAndTheClock) {
    DownloadPeerOptions options;
    options.tls.cert = ServerCert::kExpired;
    DownloadPeer peer(options);
    peer.set_file("mcu", 239, pattern(2048));
    use_settings(peer.port());

    const Run run = download(0, 51);

    EXPECT_EQ(run.result, -1) << run.log;
    EXPECT_TRUE(job().reason.starts_with("server certificate expired (valid until "
                                         "2020-12-31T23:59:59Z, this machine's clock reads 20"))
        << job().reason;
    EXPECT_NE(run.log.find("MCU firmware download failed: server certificate expired (valid until "
                           "2020-12-31T23:59:59Z, this machine's clock reads "),
              std::string::npos)
        << run.log;
}

TEST_F(FwDownload, ClientCertificateIsPresentedWhenTheServerAsks) {
    for (ClientCertMode mode : {ClientCertMode::kRequired, ClientCertMode::kOptional}) {
        DownloadPeerOptions options;
        options.tls.client_cert = mode;
        DownloadPeer peer(options);
        const auto body = pattern(2048);
        peer.set_file("mcu", 239, body);
        use_settings(peer.port(), Identity::kRight);

        const Run run = download(0, 51);

        EXPECT_EQ(run.result, 0) << run.log;
        EXPECT_EQ(stored(), body);
        std::optional<std::string> tls = peer.process().wait_line("TLS 1 ");
        ASSERT_TRUE(tls);
        EXPECT_NE(tls->find("client_cert=ventorelle-test-client"), std::string::npos) << *tls;
        fs::remove(temp_);
    }
}

// A pair renewed in its files is read before the next download's connection:
// no link tick has to come first.
TEST_F(FwDownload, RenewedClientPairIsPresentedByTheNextDownload) {
    DownloadPeerOptions options;
    options.tls.client_cert = ClientCertMode::kRequired;
    DownloadPeer peer(options);
    const auto body = pattern(64);
    peer.set_file("mcu", 239, body);
    use_settings(peer.port());
    const Pki &pki = Pki::shared();
    TempDir dir("download-identity");
    const auto put = [&](std::string_view cert, std::string_view key) {
        for (const auto &[from, to] :
             {std::pair{cert, "client.pem"}, std::pair{key, "client.key"}}) {
            write_text(dir / (std::string(to) + ".new"), pki.text(from));
            fs::rename(dir / (std::string(to) + ".new"), dir / to);
        }
    };
    put(pki_file::kUntrustedClientCert, pki_file::kUntrustedClientKey);
    NetSettings s;
    s.client_cert_file = (dir / "client.pem").string();
    s.client_key_file = (dir / "client.key").string();
    ASSERT_EQ(read_small_file(s.client_cert_file, kMaxSettingsFileSize, s.client_cert_pem,
                              &s.client_cert_stamp),
              "");
    ASSERT_EQ(read_small_file(s.client_key_file, kMaxSettingsFileSize, s.client_key_pem,
                              &s.client_key_stamp),
              "");
    ClientIdentity identity(s);
    set_download_identity(&identity);

    EXPECT_EQ(download(0, 51).result, -1); // a pair the server does not trust
    put(pki_file::kClientCert, pki_file::kClientKey);
    const Run run = download(0, 51);
    set_download_identity(nullptr);

    EXPECT_EQ(run.result, 0) << run.log;
    EXPECT_EQ(stored(), body);
    EXPECT_EQ(identity.generation(), 1u);
    EXPECT_NE(run.log.find("Client certificate renewed"), std::string::npos) << run.log;
}

TEST_F(FwDownload, KeyNotMatchingTheCertificateFailsContextCreation) {
    DownloadPeer peer;
    peer.set_file("mcu", 239, pattern(16));
    use_settings(peer.port(), Identity::kMismatchedKey);

    const Run run = download(0, 51);

    EXPECT_EQ(run.result, -1);
    EXPECT_TRUE(has_line(run.log, "lws_create_http_request_context failed")) << run.log;
    EXPECT_FALSE(present(temp_));
    // No connection was made: the peer's first one is the next download's.
    use_settings(peer.port(), Identity::kRight);
    ASSERT_EQ(download(0, 51).result, 0);
    std::optional<std::string> tls = peer.process().wait_line("TLS ");
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->rfind("TLS 1 ", 0), 0U) << *tls;
}

TEST_F(FwDownload, SuccessLogsTheProgressLinesInOrder) {
    DownloadPeer peer;
    const auto body = pattern(5000);
    peer.set_file("dsp", 259, body);
    use_settings(peer.port());

    const Run run = download(1, 53);

    ASSERT_EQ(run.result, 0) << run.log;
    const std::vector<std::string> lines = agent_lines(run.log);
    ASSERT_GE(lines.size(), 7U) << run.log;
    EXPECT_EQ(lines[0], "WSI created.");
    EXPECT_EQ(lines[1], "Appending custom headers.");
    std::size_t received = 0;
    std::size_t i = 2;
    for (; i < lines.size() && lines[i].rfind("Received ", 0) == 0; ++i) {
        const std::size_t piece = std::stoul(lines[i].substr(9));
        EXPECT_EQ(lines[i], "Received " + std::to_string(piece) + " bytes");
        EXPECT_GT(piece, 0U);
        EXPECT_LE(piece, 1024U);
        received += piece;
    }
    EXPECT_EQ(received, body.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()),
        (std::vector<std::string>{"HTTP transfer complete.", "Connection closed", kSavedLine}));
}

TEST_F(FwDownload, SlowBodyArrivesWholeOnePieceAtATime) {
    DownloadPeer peer;
    const auto body = pattern(1000);
    peer.set_file("mcu", 260, body);
    ASSERT_TRUE(peer.serve_slow(100, 10ms));
    use_settings(peer.port());

    const Run run = download(0, 52);

    ASSERT_EQ(run.result, 0) << run.log;
    EXPECT_EQ(stored(), body);
    std::size_t pieces = 0;
    for (const std::string &line : agent_lines(run.log)) {
        if (line.rfind("Received ", 0) == 0) {
            ++pieces;
            EXPECT_LE(std::stoul(line.substr(9)), 100U) << line;
        }
    }
    EXPECT_GE(pieces, 10U);
}

// The pass travels in the path; no line at the fullest debug level may show
// it, whatever the outcome.
TEST_F(FwDownload, PassAppearsInNoLogLineAtFullDebug) {
    std::string log;
    set_agent_log_level(kFullLevels);
    {
        DownloadPeerOptions options;
        options.pass = kPass;
        DownloadPeer peer(options);
        peer.set_file("dsp", 260, pattern(3000));
        use_settings(peer.port());
        const Run ok = download(1, 52);
        EXPECT_EQ(ok.result, 0) << ok.log;
        log += ok.log;
        ASSERT_TRUE(peer.serve_status(404));
        const Run missing = download(1, 52);
        EXPECT_EQ(missing.result, -1);
        log += missing.log;
    }
    {
        DownloadPeerOptions options;
        options.tls.cert = ServerCert::kOtherHost;
        DownloadPeer peer(options);
        use_settings(peer.port());
        const Run refused = download(0, 51);
        EXPECT_EQ(refused.result, -1);
        log += refused.log;
    }
    {
        DeadPort nobody(false);
        use_settings(nobody.port());
        const Run unreachable = download(0, 51);
        EXPECT_EQ(unreachable.result, -1);
        log += unreachable.log;
    }
    // The capture saw the outcomes' own lines.
    EXPECT_TRUE(has_line(log, kSavedLine));
    EXPECT_TRUE(has_line(log, kConnectionErrorLine));
    EXPECT_EQ(log.find(kPass), std::string::npos) << log;
}

// A link planted at the temp file's name is removed with whatever an earlier
// download left there, never followed.
TEST_F(FwDownload, PlantedLinkAtTheTempFileIsRemovedNotFollowed) {
    DownloadPeer peer;
    const auto body = pattern(8192);
    peer.set_file("mcu", 239, body);
    use_settings(peer.port());
    TempDir elsewhere("ventorelle-net-elsewhere");
    const fs::path victim = elsewhere / "victim";
    write_text(victim, "keep");
    fs::create_symlink(victim, temp_);

    const Run run = download(0, 51);

    EXPECT_EQ(run.result, 0) << run.log;
    EXPECT_FALSE(fs::is_symlink(temp_));
    EXPECT_EQ(stored(), body);
    EXPECT_EQ(read_text(victim), "keep");
}

// A temp file that cannot be stored fails the download; the agent goes on.
enum class Obstacle { kOpenFolder, kDirectory, kFileSizeLimit };

struct ObstacleCase {
    const char *name;
    Obstacle obstacle;
    friend void PrintTo(const ObstacleCase &c, std::ostream *os) { *os << c.name; }
};

class FwDownloadStore : public FwDownload, public testing::WithParamInterface<ObstacleCase> {};

TEST_P(FwDownloadStore, FileThatCannotBeStoredFailsTheDownloadOnly) {
    DownloadPeer peer;
    peer.set_file("mcu", 239, pattern(8192));
    use_settings(peer.port());
    TempDir elsewhere("ventorelle-net-elsewhere");
    const fs::path victim = elsewhere / "victim";
    write_text(victim, "keep");

    struct rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    switch (GetParam().obstacle) {
    case Obstacle::kOpenFolder:
        // Others could swap the file in a folder they can write to.
        fs::permissions(temp_.parent_path(), fs::perms(0777));
        break;
    case Obstacle::kDirectory:
        fs::create_directory(temp_);
        break;
    case Obstacle::kFileSizeLimit: {
        // A full disk: writes beyond 4000 bytes fail with EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = old_limit;
        limit.rlim_cur = 4000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        break;
    }
    }

    const Run run = download(0, 51);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    fs::permissions(temp_.parent_path(), fs::perms(0700));

    EXPECT_EQ(run.result, -1) << run.log;
    EXPECT_FALSE(AppData_get_zr5_file_downloaded(&AppData));
    EXPECT_FALSE(has_line(run.log, kSavedLine));
    EXPECT_EQ(read_text(victim), "keep");
    switch (GetParam().obstacle) {
    case Obstacle::kOpenFolder:
        EXPECT_FALSE(present(temp_));
        break;
    case Obstacle::kDirectory:
        EXPECT_TRUE(fs::is_directory(temp_));
        fs::remove(temp_);
        break;
    case Obstacle::kFileSizeLimit:
        // No partial file is left for the update to install.
        EXPECT_FALSE(present(temp_));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Obstacles, FwDownloadStore,
                         testing::Values(ObstacleCase{"folder_open_to_others",
                                                      Obstacle::kOpenFolder},
                                         ObstacleCase{"directory", Obstacle::kDirectory},
                                         ObstacleCase{"short_write", Obstacle::kFileSizeLimit}),
                         case_name<ObstacleCase>);

} // namespace
} // namespace ventorelle::test
