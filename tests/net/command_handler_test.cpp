// The server's commands turned into the agent's replies: each received frame
// against the exact reply frame, with the simulated device tool as a real
// child process and the HTTPS download peer on loopback.
#include "fileio/file_io.h"
#include "fileio/firmware_state.h"
#include "net/command/command_handler.h"
#include "net/command/firmware_steps.h"
#include "net/frame/frame_layout.h"
#include "net/frame/sync_message.h"
#include "net/settings/settings.h"
#include "state/agent_log.h"
#include "state/agent_status.h"
#include "state/app_data.h"

#include "tests/net/stored_image.h"
#include "tests/support/download_peer.h"
#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <sys/stat.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ventorelle::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Frame = std::array<std::uint8_t, 256>;

constexpr std::uint32_t kSerial = 12345678;
constexpr const char *kPass = "m4927";

// The agent reads the tool path and the work folder once per process, and
// OpenSSL must see the trust bundle before the first download context: all
// of it is laid out once. The tool is a link to the simulated tool, so a case
// can take it away.
class Sandbox {
  public:
    static Sandbox &get() {
        static Sandbox box;
        return box;
    }

    fs::path tool() const { return root_ / "CLI_TOOL_DARWIN"; }
    fs::path tool_log() const { return root_ / "tool.log"; }
    fs::path captured() const { return root_ / "captured.bin"; }

    // Every case starts with the tool in place, an empty log and `extra`
    // profile lines.
    void reset(const std::string &extra = {}) {
        fs::remove(tool());
        fs::create_symlink(ZR5_SIM_TOOL_PATH, tool());
        fs::remove(tool_log());
        fs::remove(captured());
        write_text(root_ / "profile", "log = " + tool_log().string() + "\n" +
                                          "capture = " + captured().string() + "\n" + extra);
    }

    // The tool's runs, one line each: its arguments, each in double quotes.
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::ifstream in(tool_log());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

  private:
    Sandbox() {
        work_ = root_ / "work";
        fs::create_directory(work_);
        ::setenv("VENTORELLE_DEVICE_TOOL", tool().c_str(), 1);
        ::setenv("VENTORELLE_WORK_DIR", work_.c_str(), 1);
        ::setenv("ZR5_SIM_PROFILE", (root_ / "profile").c_str(), 1);
        ::setenv("SSL_CERT_FILE", Pki::shared().trust_bundle().c_str(), 1);
    }

    TempDir root_{"ventorelle-net-commands"};
    fs::path work_;
};

// The temp firmware file, named after the sandbox's work folder.
const fs::path &temp_path() {
    Sandbox::get();
    static const fs::path path = firmware::bin_temp_path();
    return path;
}

Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return bytes;
}

void put_be32(Frame &f, std::size_t at, std::uint32_t v) {
    f[at] = static_cast<std::uint8_t>(v >> 24);
    f[at + 1] = static_cast<std::uint8_t>(v >> 16);
    f[at + 2] = static_cast<std::uint8_t>(v >> 8);
    f[at + 3] = static_cast<std::uint8_t>(v);
}

// A frame as the wire carries it: header, then the payload right-aligned.
Frame wire_frame(std::uint8_t command, std::uint8_t sub_state, const Bytes &payload) {
    Frame f{};
    f[1] = frame::kTag;
    put_be32(f, 2, kSerial);
    put_be32(f, 6, command == frame::command::kHello ? 0 : frame::kClientMark);
    f[10] = command;
    f[11] = sub_state;
    std::copy(payload.begin(), payload.end(),
              f.end() - static_cast<std::ptrdiff_t>(payload.size()));
    return f;
}

Frame frame_of(const zr5Message &m) {
    Frame f{};
    std::copy(m.frame, m.frame + f.size(), f.begin());
    return f;
}

std::string hex(const Frame &f) {
    std::ostringstream out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        static const char digits[] = "0123456789abcdef";
        out << digits[f[i] >> 4] << digits[f[i] & 15] << ((i + 1) % 32 == 0 ? "\n" : " ");
    }
    return out.str();
}

// Frames compare as hex dumps, so a failure shows where they differ.
#define EXPECT_FRAME_EQ(actual, expected) EXPECT_EQ(hex(actual), hex(expected))

bool present(const fs::path &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class CommandHandler : public testing::Test {
  protected:
    void SetUp() override {
        Sandbox::get().reset();
        set_agent_log_level(LLL_ERR);
        AppData.serial_number = kSerial;
        AppData.zr5_model = 52;
        AppData.client_is_updating_fw = 0;
        AppData.client_end_updating_fw = 0;
        fs::remove(temp_);
        rx_.reset(createzr5Message());
        tx_.reset(createzr5Message());
        ASSERT_TRUE(rx_ && tx_);
        // The send message still holds an earlier reply, data area full.
        tx_->set_header(tx_.get(), 2, 0, 0);
        const Bytes earlier(frame::kDataSize, 0xEE);
        tx_->set_data(tx_.get(), earlier.data(), nullptr, static_cast<int>(earlier.size()));
        earlier_ = frame_of(*tx_);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove(temp_, ignored);
    }

    // Decodes the frame into the receive message, as the connection does,
    // and hands both messages to the command handling.
    int process(const Frame &received) {
        EXPECT_EQ(rx_->get_data_from_wsi(rx_.get(), received.data(), received.size()), 0);
        return zr5_msg_process(rx_.get(), tx_.get());
    }

    static Sandbox &box() { return Sandbox::get(); }

    ventorelle::zr5MessagePtr rx_;
    ventorelle::zr5MessagePtr tx_;
    Frame earlier_{};
    const fs::path temp_ = temp_path();
};

TEST_F(CommandHandler, VersionRequestAnswersTheFourVersionBytes) {
    EXPECT_EQ(process(wire_frame(1, 9, pattern(242))), 0);
    EXPECT_FRAME_EQ(frame_of(*tx_), wire_frame(1, 0, {0x01, 0x02, 0x02, 0x02}));
    EXPECT_EQ(tx_->command, 1);
    EXPECT_EQ(rx_->command, 1);
    EXPECT_EQ(STATE_A, 1);
    EXPECT_TRUE(box().runs().empty());
}

TEST_F(CommandHandler, NoMessageIsRefusedAndOneServesInBothRoles) {
    EXPECT_EQ(zr5_msg_process(nullptr, nullptr), -1);
    ASSERT_EQ(rx_->get_data_from_wsi(rx_.get(), wire_frame(1, 0, {}).data(), 256), 0);
    EXPECT_EQ(zr5_msg_process(rx_.get(), nullptr), 0);
    EXPECT_FRAME_EQ(frame_of(*rx_), wire_frame(1, 0, {0x01, 0x02, 0x02, 0x02}));
}

// Raw device commands: the word as the tool receives it, and the tool's reply
// cut or zero-filled to 18 bytes.
struct RawCase {
    const char *name;
    Bytes word; // frame bytes 238 on
    std::string profile;
    bool tool_present;
    std::vector<std::string> runs; // the tool's argument lines
    Bytes reply;                   // the 18 bytes expected at 238-255
    friend void PrintTo(const RawCase &c, std::ostream *os) { *os << c.name; }
};

Bytes padded(std::string_view text, std::size_t size = 18) {
    Bytes b = text_bytes(text);
    b.resize(size, 0);
    return b;
}

class RawCommand : public CommandHandler, public testing::WithParamInterface<RawCase> {};

TEST_P(RawCommand, PassesTheWordToTheToolAndReturnsItsReply) {
    const RawCase &c = GetParam();
    box().reset(c.profile);
    if (!c.tool_present) {
        fs::remove(box().tool());
    }
    EXPECT_EQ(process(wire_frame(2, 0, c.word)), 0);
    EXPECT_FRAME_EQ(frame_of(*tx_), wire_frame(2, 0, c.reply));
    EXPECT_EQ(box().runs(), c.runs);
    EXPECT_EQ(rx_->command, 2);
    EXPECT_EQ(STATE_A, 2);
}

const RawCase kRawCases[] = {
    {"word_of_18_characters",
     text_bytes("0102030405060708AB"),
     "reply = 0123456789ABCDEF01\\n\n",
     true,
     {R"("-w" "0102030405060708AB")"},
     text_bytes("0123456789ABCDEF01")},
    {"word_of_10_characters",
     padded("0A1B2C3D4E"),
     "reply = 00112233445566778F\n",
     true,
     {R"("-w" "0A1B2C3D4E")"},
     text_bytes("00112233445566778F")},
    // Bytes after the first zero are not part of the word.
    {"empty_word",
     Bytes{0, 'X', 'Y', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Q'},
     "",
     true,
     {R"("-w")"},
     Bytes(18, 0)},
    {"reply_of_25_characters_cut",
     text_bytes("0102030405060708AB"),
     "reply = ABCDEFGHIJKLMNOPQRSTUVWXY\n",
     true,
     {R"("-w" "0102030405060708AB")"},
     text_bytes("ABCDEFGHIJKLMNOPQR")},
    {"short_reply_zero_filled",
     text_bytes("0102030405060708AB"),
     "reply = ERR\n",
     true,
     {R"("-w" "0102030405060708AB")"},
     padded("ERR")},
    {"failure_text_becomes_sentinel",
     text_bytes("0102030405060708AB"),
     "fail = timeout\n",
     true,
     {R"("-w" "0102030405060708AB")"},
     padded("00000DEADBEE00000")},
    {"over_long_output_becomes_sentinel",
     text_bytes("0102030405060708AB"),
     "fail = long\n",
     true,
     {R"("-w" "0102030405060708AB")"},
     padded("00000DEADBEE00000")},
    {"tool_missing", text_bytes("0102030405060708AB"), "", false, {}, Bytes(18, 0)},
    // The server's text is one argument and never meets a shell.
    {"shell_text_stays_one_argument",
     padded("a b;$(id)|`ls`>x"),
     "reply = 00000000000000000C\n",
     true,
     {R"("-w" "a b;$(id)|`ls`>x")"},
     text_bytes("00000000000000000C")},
};

INSTANTIATE_TEST_SUITE_P(Words, RawCommand, testing::ValuesIn(kRawCases),
                         [](const testing::TestParamInfo<RawCase> &p) { return p.param.name; });

// Firmware updates: the tool installs the temp file only when this run
// downloaded it for that processor and it is unchanged; the answer sits at
// the end of the frame, the update mode ends whatever the outcome, and the
// temp file and what was known of it are gone afterwards.
enum class Before {
    kDownloadedForIt,      // a download for this processor wrote the file
    kDownloadedForOther,   // a download for the other processor wrote it
    kNoDownload,           // the file is there, but this run downloaded nothing
    kDownloadedThenEdited, // downloaded, then one byte changed
    kDownloadedThenGone,   // downloaded, then removed
};

struct UpdateCase {
    const char *name;
    int command;
    std::string profile;
    bool tool_present;
    Before before;
    std::string answer;
    int sub_state;
    // What the operator's record names as the tool's answer: its own words,
    // before a failure text is folded into the runner's sentinel.
    std::string tool_words;
    friend void PrintTo(const UpdateCase &c, std::ostream *os) { *os << c.name; }
};

constexpr const char *kRefusedNoDownload =
    "UPDATE_REFUSED: no firmware was downloaded for this update";
constexpr const char *kRefusedOtherProcessor =
    "UPDATE_REFUSED: the downloaded firmware is for the other processor";
constexpr const char *kRefusedChanged =
    "UPDATE_REFUSED: the firmware file changed after its download";

class FirmwareUpdate : public CommandHandler, public testing::WithParamInterface<UpdateCase> {};

TEST_P(FirmwareUpdate, InstallsTheTempFileAndAnswers) {
    const UpdateCase &c = GetParam();
    box().reset(c.profile);
    if (!c.tool_present) {
        fs::remove(box().tool());
    }
    const Bytes image = pattern(4000);
    const ventorelle::Processor asked = *ventorelle::frame::firmware_processor(c.command);
    const ventorelle::Processor other = asked == ventorelle::Processor::mcu
                                            ? ventorelle::Processor::dsp
                                            : ventorelle::Processor::mcu;
    write_file(temp_, image);
    forget_download(firmware_job());
    if (c.before != Before::kNoDownload) {
        store_download(firmware_job(), c.before == Before::kDownloadedForOther ? other : asked,
                       image);
    }
    if (c.before == Before::kDownloadedThenEdited) {
        Bytes edited = image;
        edited[100] ^= 0x80;
        write_file(temp_, edited);
    } else if (c.before == Before::kDownloadedThenGone) {
        fs::remove(temp_);
    }
    AppData.client_is_updating_fw = 1;

    testing::internal::CaptureStderr();
    EXPECT_EQ(process(wire_frame(static_cast<std::uint8_t>(c.command), 6, {})), 0);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_FRAME_EQ(frame_of(*tx_),
                    wire_frame(static_cast<std::uint8_t>(c.command), 2, text_bytes(c.answer)));
    EXPECT_EQ(rx_->sub_state, c.sub_state);
    const std::string processor = c.command == 3 ? "-MCU" : "-DSP";
    const bool refused = c.answer.rfind("UPDATE_REFUSED", 0) == 0;
    if (refused) {
        EXPECT_TRUE(box().runs().empty());
        EXPECT_NE(log.find("Update " + processor + " not run: " + c.answer), std::string::npos)
            << log;
    } else if (c.tool_present) {
        EXPECT_EQ(box().runs(), std::vector<std::string>{"\"" + processor + "\" \"-u\" \"" +
                                                         temp_.string() + "\""});
    }
    if (c.sub_state == 7) {
        EXPECT_EQ(read_file(box().captured()), image);
    }
    EXPECT_TRUE(AppData_get_client_is_updating_fw(&AppData));
    EXPECT_TRUE(AppData_get_client_end_updating_fw(&AppData));
    EXPECT_FALSE(present(temp_));
    // An update, done or refused, uses up the download.
    EXPECT_EQ(check_install(firmware_job(), asked), InstallRefusal::no_download);
    const auto outcome = agent_status().snapshot().last_install;
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->processor, asked);
    EXPECT_EQ(outcome->ok, c.sub_state == 7);
    EXPECT_EQ(outcome->tool_answer, c.tool_words);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FirmwareUpdate,
    testing::Values(
        UpdateCase{"mcu_installed", 3, "", true, Before::kDownloadedForIt, "SUCCESS", 7,
                   "OPERATIONCOMPLETE"},
        UpdateCase{"dsp_installed", 4, "", true, Before::kDownloadedForIt, "SUCCESS", 7,
                   "OPERATIONCOMPLETE"},
        UpdateCase{"completion_with_line_end_is_a_failure", 3,
                   "reply.update = OPERATIONCOMPLETE\\n\n", true, Before::kDownloadedForIt,
                   "OPERATIONCOMPLETE\n", 8, "OPERATIONCOMPLETE\n"},
        UpdateCase{"tools_own_text", 4, "reply.update = FLASH WRITE FAILED\n", true,
                   Before::kDownloadedForIt, "FLASH WRITE FAILED", 8, "FLASH WRITE FAILED"},
        UpdateCase{"tools_failure_text_answers_the_sentinel", 3, "fail.update = timeout\n", true,
                   Before::kDownloadedForIt, "00000DEADBEE00000", 8, "Operation timed out."},
        UpdateCase{"tool_missing_answers_nothing", 4, "", false, Before::kDownloadedForIt, "", 8,
                   ""},
        UpdateCase{"file_this_run_did_not_download", 3, "", true, Before::kNoDownload,
                   kRefusedNoDownload, 8, ""},
        UpdateCase{"dsp_image_for_the_mcu", 3, "", true, Before::kDownloadedForOther,
                   kRefusedOtherProcessor, 8, ""},
        UpdateCase{"mcu_image_for_the_dsp", 4, "", true, Before::kDownloadedForOther,
                   kRefusedOtherProcessor, 8, ""},
        UpdateCase{"file_changed_after_the_download", 4, "", true, Before::kDownloadedThenEdited,
                   kRefusedChanged, 8, ""},
        UpdateCase{"file_gone_after_the_download", 3, "", true, Before::kDownloadedThenGone,
                   kRefusedChanged, 8, ""}),
    [](const testing::TestParamInfo<UpdateCase> &p) { return p.param.name; });

// Sub-states the agent does not act on: no reply is sent (sub-state 0), the
// header of the send message is rewritten and its data kept.
struct IgnoredSubStateCase {
    int command;
    int sub_state;
};

TEST_F(CommandHandler, OtherSubStatesOfCommands3And4AskForNoReply) {
    write_file(temp_, pattern(10));
    for (const IgnoredSubStateCase c :
         {IgnoredSubStateCase{3, 0}, IgnoredSubStateCase{3, 2}, IgnoredSubStateCase{3, 7},
          IgnoredSubStateCase{3, 8}, IgnoredSubStateCase{4, 2}, IgnoredSubStateCase{4, 7},
          IgnoredSubStateCase{4, 8}, IgnoredSubStateCase{4, 255}}) {
        SCOPED_TRACE(testing::Message() << "command " << c.command << " sub-state " << c.sub_state);
        EXPECT_EQ(process(wire_frame(static_cast<std::uint8_t>(c.command),
                                     static_cast<std::uint8_t>(c.sub_state), pattern(4))),
                  0);
        EXPECT_EQ(rx_->sub_state, 0);
        Frame expected = earlier_;
        expected[10] = static_cast<std::uint8_t>(c.command);
        expected[11] = 2;
        EXPECT_FRAME_EQ(frame_of(*tx_), expected);
        earlier_ = frame_of(*tx_);
    }
    EXPECT_TRUE(box().runs().empty());
    EXPECT_TRUE(present(temp_));
    EXPECT_FALSE(AppData_get_client_is_updating_fw(&AppData));
    EXPECT_FALSE(AppData_get_client_end_updating_fw(&AppData));
}

// Whatever sub-state the server gives them, command 0 and unknown commands
// leave the receive message at sub-state 0: a 7 or 8 there would have the
// connection send the send message, whose header an ignored sub-state of
// command 3 or 4 may have rewritten without sending it.
TEST_F(CommandHandler, CommandZeroAndUnknownCommandsLeaveTheSendMessageAlone) {
    write_file(temp_, pattern(10));
    const std::int32_t tx_command = tx_->command;
    for (int command : {0, 5, 6, 7, 128, 255}) {
        for (int sub_state : {1, 7, 8}) {
            SCOPED_TRACE(testing::Message() << "command " << command << " sub-state " << sub_state);
            EXPECT_EQ(process(wire_frame(static_cast<std::uint8_t>(command),
                                         static_cast<std::uint8_t>(sub_state),
                                         text_bytes("0102030405060708AB"))),
                      0);
            EXPECT_FRAME_EQ(frame_of(*tx_), earlier_);
            EXPECT_EQ(tx_->command, tx_command);
            EXPECT_EQ(rx_->command, 0);
            EXPECT_EQ(rx_->sub_state, 0);
            EXPECT_EQ(STATE_A, command);
        }
    }
    EXPECT_TRUE(box().runs().empty());
    EXPECT_TRUE(present(temp_));
}

// Download requests against the peer: the answer, the sub-state that has it
// sent, and the update flags.
struct DownloadCase {
    const char *name;
    int command;
    std::int32_t model;
    bool file_served;
    const char *request; // the peer's request line, or nullptr for none
    bool ok;
    // The size in the request; the served file has 70000 bytes.
    std::uint32_t announced = 70000;
    friend void PrintTo(const DownloadCase &c, std::ostream *os) { *os << c.name; }
};

class DownloadRequest : public CommandHandler, public testing::WithParamInterface<DownloadCase> {
  protected:
    static void use_peer(const DownloadPeer &peer) {
        NetSettings s;
        s.sync_server_address = "127.0.0.1";
        s.server_host_name = "localhost";
        s.download_port = peer.port();
        s.download_pass = kPass;
        install_net_settings(std::move(s));
    }
};

TEST_P(DownloadRequest, AnswersTheOutcomeAndMarksTheUpdate) {
    const DownloadCase &c = GetParam();
    DownloadPeer peer;
    const Bytes firmware = pattern(70000);
    if (c.file_served) {
        peer.set_file(c.command == 3 ? "mcu" : "dsp", c.model == 51 ? 239 : 260, firmware);
    }
    use_peer(peer);
    AppData.zr5_model = c.model;
    // As left by an earlier update that ended.
    AppData.client_end_updating_fw = 1;

    const Bytes announced{
        static_cast<std::uint8_t>(c.announced >> 24), static_cast<std::uint8_t>(c.announced >> 16),
        static_cast<std::uint8_t>(c.announced >> 8), static_cast<std::uint8_t>(c.announced)};
    EXPECT_EQ(process(wire_frame(static_cast<std::uint8_t>(c.command), 1, announced)), 0);

    const std::string answer = c.ok ? "DOWNLOAD_OK" : "ERROR_DOWNLOADING";
    EXPECT_FRAME_EQ(frame_of(*tx_),
                    wire_frame(static_cast<std::uint8_t>(c.command), 2, text_bytes(answer)));
    EXPECT_EQ(rx_->sub_state, c.ok ? 7 : 8);
    EXPECT_TRUE(AppData_get_client_is_updating_fw(&AppData));
    // A failed download ends the update mode as a finished update does.
    EXPECT_EQ(AppData_get_client_end_updating_fw(&AppData), !c.ok);
    EXPECT_EQ(peer.request_lines(),
              c.request ? std::vector<std::string>{c.request} : std::vector<std::string>{});
    if (c.ok) {
        EXPECT_EQ(read_file(temp_), firmware);
    } else {
        EXPECT_FALSE(present(temp_));
    }
    EXPECT_EQ(check_install(firmware_job(), *ventorelle::frame::firmware_processor(c.command)),
              c.ok ? InstallRefusal::none : InstallRefusal::no_download);
    EXPECT_TRUE(box().runs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DownloadRequest,
    testing::Values(DownloadCase{"mcu_of_model_51", 3, 51, true,
                                 "GET /api-download/?pass=m4927&type=mcu&id=239 HTTP/1.1", true},
                    DownloadCase{"dsp_of_model_52", 4, 52, true,
                                 "GET /api-download/?pass=m4927&type=dsp&id=260 HTTP/1.1", true},
                    DownloadCase{"unsupported_model", 3, 50, true, nullptr, false},
                    DownloadCase{"file_missing_on_server", 4, 51, false,
                                 "GET /api-download/?pass=m4927&type=dsp&id=239 HTTP/1.1", false},
                    DownloadCase{"no_size_announced", 3, 52, true,
                                 "GET /api-download/?pass=m4927&type=mcu&id=260 HTTP/1.1", true, 0},
                    DownloadCase{"other_size_announced", 4, 52, true,
                                 "GET /api-download/?pass=m4927&type=dsp&id=260 HTTP/1.1", false,
                                 70001}),
    [](const testing::TestParamInfo<DownloadCase> &p) { return p.param.name; });

// The whole dialogue of an update: the tool installs exactly the bytes that
// were downloaded.
TEST_F(CommandHandler, DownloadThenUpdateInstallsTheDownloadedFile) {
    DownloadPeer peer;
    const Bytes firmware = pattern(ventorelle::kFileIOCapacity);
    peer.set_file("dsp", 260, firmware);
    NetSettings s;
    s.server_host_name = "localhost";
    s.download_port = peer.port();
    install_net_settings(std::move(s));

    process(wire_frame(4, 1, {}));
    EXPECT_FRAME_EQ(frame_of(*tx_), wire_frame(4, 2, text_bytes("DOWNLOAD_OK")));
    EXPECT_FALSE(AppData_get_client_end_updating_fw(&AppData));

    process(wire_frame(4, 6, {}));
    EXPECT_FRAME_EQ(frame_of(*tx_), wire_frame(4, 2, text_bytes("SUCCESS")));
    EXPECT_EQ(read_file(box().captured()), firmware);
    EXPECT_TRUE(AppData_get_client_is_updating_fw(&AppData));
    EXPECT_TRUE(AppData_get_client_end_updating_fw(&AppData));
    EXPECT_FALSE(present(temp_));
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A download request and its download each make a firmware buffer of
// 1,000,001 bytes; those they replace must be released.
TEST_F(CommandHandler, MemoryStaysFlatOverManyDownloads) {
    DownloadPeer peer;
    peer.set_file("mcu", 260, pattern(ventorelle::kFileIOCapacity));
    NetSettings s;
    s.server_host_name = "localhost";
    s.download_port = peer.port();
    install_net_settings(std::move(s));
    process(wire_frame(3, 1, {}));
    ASSERT_EQ(rx_->sub_state, 7);
    const std::size_t before = heap_in_use();
    for (int i = 0; i < 8; ++i) {
        process(wire_frame(3, 1, {}));
        ASSERT_EQ(rx_->sub_state, 7);
    }
    const std::size_t after = heap_in_use();
    // Less than one more buffer; a leak adds two per request.
    EXPECT_LT(after, before + ventorelle::kFileIOCapacity)
        << "before " << before << ", after " << after;
}
#endif

} // namespace
} // namespace ventorelle::test
