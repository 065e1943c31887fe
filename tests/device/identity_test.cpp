// Identity queries: the reply-word decoder on its own, then the queries and
// the identity read against the simulated device tool, whose reply encoder
// is written independently of the decoder.
#include "device/identity.h"

#include "device/serial_mask.h"
#include "sim_tool_sandbox.h"
#include "state/app_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using device_test::read_file;
using device_test::read_lines;
using device_test::SimToolSandbox;
using ventorelle::decode_reply_word;
using ventorelle::ReplyWord;

TEST(HexDigit, UpperCaseHexDigitsCountEverythingElseIsZero) {
    const std::string digits = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(char_to_int_hex_format(digits[static_cast<std::size_t>(i)]), i) << digits[i];
    }
    // Besides the lower-case letters, this takes in the neighbours of the accepted ranges: '/' and
    // ':' around the digits, '@' and 'G' around the letters. The zero character is appended
    // separately because a string built from a literal stops at the first one.
    for (char c : std::string("abcdefGZgz \n\r\t/:@`\x7F\xC3") + std::string(1, '\0')) {
        EXPECT_EQ(char_to_int_hex_format(c), 0) << static_cast<int>(c);
    }
}

// An empty `expected` means that the decoder must refuse the reply; otherwise all three fields
// have to match.
struct DecodeCase {
    const char *name;
    std::string reply;
    std::optional<ReplyWord> expected;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesFields) {
    const std::optional<ReplyWord> word = decode_reply_word(GetParam().reply);
    // Has to be an ASSERT: going on after a mismatch would read the fields of an empty `expected`.
    ASSERT_EQ(word.has_value(), GetParam().expected.has_value());
    if (word) {
        EXPECT_EQ(word->selector, GetParam().expected->selector);
        EXPECT_EQ(word->item_code, GetParam().expected->item_code);
        EXPECT_EQ(word->value, GetParam().expected->value);
    }
}

// Bits count from the left, four to a digit. In "EA9000020002040609" bits 7-8 are 01, selector 1;
// bits 15-30 hold 1, the item code; bits 39-70 hold the value. As bit 71 is left out, the last
// digits 02040609 are shifted right by one, which gives 0x01020304.
constexpr ReplyWord kMcu1234{1, 1, 0x01020304};

// A reply needs bit 11 set and bit 12 clear. The third digit, bits 8-11, therefore decides most
// refusals: 8 in a request word has bit 11 clear, and the 'R' of "ERR" and the 'e' of "Operation"
// both read as 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, DecodeTest,
    ::testing::Values(
        DecodeCase{"Selector1Item1", "EA9000020002040609", kMcu1234},
        DecodeCase{"Selector2Item2", "EB1000040002040609", ReplyWord{2, 2, 0x01020304}},
        // Bits 0-6, 9-10, 13-14, 31-38 and 71 and digits 0 and 8 are ignored.
        DecodeCase{"IgnoredBitsFlipped", "00F60003FE02040608", kMcu1234},
        DecodeCase{"LongestFields", "EB91FFFFF1FFFFFFFE", ReplyWord{3, 0xFFFF, 0xFFFFFFFF}},
        DecodeCase{"ExtraCharactersIgnored", "EA9000020002040609\nOK", kMcu1234},
        DecodeCase{"RequestWordBit11Clear", "EA8000020000000001", std::nullopt},
        DecodeCase{"SerialRequestWord", "EB0000080000000001", std::nullopt},
        DecodeCase{"Bit12Set", "EA9800020002040609", std::nullopt},
        DecodeCase{"RunnerFailureReply", "00000DEADBEE00000", std::nullopt},
        DecodeCase{"StartFailureReply", "ERR", std::nullopt},
        DecodeCase{"EmptyReply", "", std::nullopt},
        DecodeCase{"TimedOutText", "Operation timed out.\n", std::nullopt},
        // A short reply reads as if zero bytes followed it.
        DecodeCase{"ThreeDigits", "EA9", ReplyWord{1, 0, 0}},
        // Lower case reads as 0: in digit 2 that clears bit 11...
        DecodeCase{"LowerCaseThirdDigit", "EAb000020002040609", std::nullopt},
        // ...elsewhere it changes the field it falls in.
        DecodeCase{"LowerCaseInValue", "EA9000020002040a09", ReplyWord{1, 1, 0x01020004}},
        DecodeCase{"LowerCaseSelectorDigit", "eA9000020002040609", kMcu1234},
        DecodeCase{"LowerCaseWholeWord", "eb1000040002040609", ReplyWord{0, 2, 0x01020304}}),
    [](const auto &test_case) { return std::string(test_case.param.name); });

// The two flags are separate because one reply goes to both queries, and a pair that suits one
// must be refused by the other.
struct PairCase {
    const char *name;
    std::string reply;
    bool serial_accepts;
    bool version_accepts;
};

class PairTest : public ::testing::TestWithParam<PairCase> {};

// Every word carries the value 0x01020304; only its (selector, item) differs.
TEST_P(PairTest, QueriesAcceptTheirPairsOnly) {
    const PairCase &c = GetParam();
    // The serial number travels masked and is recovered by XOR with kSerialNumberMask. A refused
    // reply gives kNoSerialNumber as it is, without the mask applied.
    EXPECT_EQ(ventorelle::serial_number_from_reply(c.reply),
              c.serial_accepts ? 0x01020304U ^ ventorelle::kSerialNumberMask
                               : ventorelle::kNoSerialNumber);
    // A refused version is 0, so the caller cannot tell it from a device that really reports
    // 0.0.0.0.
    EXPECT_EQ(ventorelle::firmware_version_from_reply(c.reply),
              c.version_accepts ? 0x01020304U : 0U);
}

// Selector and item code count only as a pair. S1I4 and S2I5 are made of halves that the serial
// query accepts in other combinations, S2I1 and S1I2 likewise for the version query, and all four
// must be refused by both.
INSTANTIATE_TEST_SUITE_P(Pairs, PairTest,
                         ::testing::Values(PairCase{"S2I4", "EB1000080002040609", true, false},
                                           PairCase{"S1I5", "EA90000A0002040609", true, false},
                                           PairCase{"S1I1", "EA9000020002040609", false, true},
                                           PairCase{"S2I2", "EB1000040002040609", false, true},
                                           PairCase{"S1I4", "EA9000080002040609", false, false},
                                           PairCase{"S2I5", "EB10000A0002040609", false, false},
                                           PairCase{"S2I1", "EB1000020002040609", false, false},
                                           PairCase{"S1I2", "EA9000040002040609", false, false},
                                           PairCase{"S3I1", "EB9000020002040609", false, false},
                                           PairCase{"S0I2", "EA1000040002040609", false, false}),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

// The model is serial / 10000 % 100: 12345678 gives 1234, then 34. 9999 has nothing above its
// lowest four digits and gives 0, and 1000000 gives 100, which also ends as 0.
TEST(Model, TwoDigitsAboveTheLowestFour) {
    const std::vector<std::pair<std::uint32_t, std::int32_t>> cases{
        {12345678, 34}, {9999, 0}, {10000, 1}, {990000, 99}, {1000000, 0}, {4294967295U, 96}};
    for (const auto &[serial, model] : cases) {
        EXPECT_EQ(ventorelle::zr5_model_from_serial_number(serial), model) << serial;
    }
}

// The queries and the identity read with the simulated tool at the tool
// path and a work folder of their own.
class IdentityTest : public ::testing::Test {
  protected:
    // The sandbox and AppData are shared by all tests of the process, so both are reset here;
    // otherwise an identity published by one test would show up in the next.
    void SetUp() override {
        box().reset();
        AppData_init(&AppData);
    }
    // The queries start the tool as a child process, so each test also checks that none was left
    // without being waited for.
    void TearDown() override { device_test::expect_no_unreaped_children(); }

    static SimToolSandbox &box() { return SimToolSandbox::get(); }

    // Puts the log setting ahead of the test's own lines, so that tool_runs() can see every run
    // made under this profile. A later profile adds to the same log, which lets a test count runs
    // across several profiles.
    static void profile(const std::string &lines) {
        box().write_profile("log = " + box().log_path().string() + "\n" + lines);
    }
    static std::vector<std::string> tool_runs() { return read_lines(box().log_path()); }
    static std::string user_data_file() {
        return read_file(box().work_dir() / "Ventorelle_UserData.json");
    }
    static std::string version_file() {
        return read_file(box().work_dir() / "Ventorelle_Version.json");
    }
};

// One log line per run, with the arguments in quotes. The request words use the layout of the
// replies with bit 11 clear: the serial request is selector 2, item 4, the MCU request selector 1,
// item 1, and the DSP request selector 2, item 2.
const std::string kSerialRun = R"("-w" "EB0000080000000001")";
const std::string kMcuRun = R"("-w" "EA8000020000000001")";
const std::string kDspRun = R"("-w" "EB0000040000000001")";

// `profile` is what the simulated device is told to present; the numbers are what the three
// queries must return for it, with a version's four parts packed one per byte, the first part
// highest.
struct DeviceCase {
    const char *name;
    const char *profile;
    std::uint32_t serial;
    std::uint32_t mcu;
    std::uint32_t dsp;
};

class RoundTripTest : public IdentityTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(RoundTripTest, QueriesReadWhatTheDevicePresents) {
    profile(GetParam().profile);
    EXPECT_EQ(read_zr5_serial_number(), GetParam().serial);
    EXPECT_EQ(read_zr5_FW_Version(1), GetParam().mcu);
    EXPECT_EQ(read_zr5_FW_Version(2), GetParam().dsp);
    // One run per query, in call order: no query retries, and none reuses an earlier answer.
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{kSerialRun, kMcuRun, kDspRun}));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RoundTripTest,
    ::testing::Values(
        DeviceCase{"Typical", "serial = 12345678\nmcu_version = 1.2.3.4\ndsp_version = 5.6.7.8\n",
                   12345678, 0x01020304, 0x05060708},
        DeviceCase{"OtherAcceptedPairs",
                   "serial = 12345678\nmcu_version = 1.2.3.4\ndsp_version = 5.6.7.8\n"
                   "alt_pair = 1\n",
                   12345678, 0x01020304, 0x05060708},
        DeviceCase{"IgnoredBitsFilled",
                   "serial = 87654321\nmcu_version = 9.8.7.6\ndsp_version = 0.0.0.1\nnoise = 1\n",
                   87654321, 0x09080706, 0x00000001},
        DeviceCase{"LargestValues",
                   "serial = 4294967295\nmcu_version = 255.255.255.255\n"
                   "dsp_version = 128.0.0.255\n",
                   4294967295U, 0xFFFFFFFF, 0x800000FF},
        DeviceCase{"ModelDigitsReplaced", "serial = 12345678\nmodel = 7\n", 12075678, 0x02010007,
                   0x03000401},
        DeviceCase{"SerialZero", "serial = 0\n", 0, 0x02010007, 0x03000401},
        // 10 is the "no serial number" value; a device that has it is lost.
        DeviceCase{"SerialTenIsNoSerial", "serial = 10\n", 10, 0x02010007, 0x03000401}),
    [](const auto &test_case) { return std::string(test_case.param.name); });

struct FailureCase {
    const char *name;
    const char *profile;
};

class FailingToolTest : public IdentityTest, public ::testing::WithParamInterface<FailureCase> {};

// Whichever way the tool fails, the queries return their fallback values and never throw. The 10
// is written out here, so a changed kNoSerialNumber would be noticed.
TEST_P(FailingToolTest, GivesNoSerialAndZeroVersions) {
    profile(GetParam().profile);
    EXPECT_EQ(read_zr5_serial_number(), 10U);
    EXPECT_EQ(read_zr5_FW_Version(1), 0U);
    EXPECT_EQ(read_zr5_FW_Version(2), 0U);
}

// In the `reply` rows, "\\n" reaches the profile as a backslash and an n, while the "\n" after it
// ends the profile line.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailingToolTest,
    ::testing::Values(FailureCase{"TimedOut", "fail = timeout\n"},
                      FailureCase{"IoError", "fail = io\n"},
                      FailureCase{"LongOutput", "fail = long\n"},
                      FailureCase{"EchoedRequest", "fail = echo\n"},
                      FailureCase{"NoOutput", "fail = silent\n"},
                      FailureCase{"TimedOutLine", "reply = Operation timed out.\\n\n"},
                      FailureCase{"IoErrorLine", "reply = Input/Output Error.\\n\n"},
                      FailureCase{"Err", "reply = ERR\n"},
                      FailureCase{"RunnerFailure", "reply = 00000DEADBEE00000\n"}),
    [](const auto &test_case) { return std::string(test_case.param.name); });

// Lower-case letters read as 0: the serial and DSP replies lose their
// selector, the MCU reply keeps its pair and loses the letter digit's value.
TEST_F(IdentityTest, LowerCaseReplyReadsLettersAsZero) {
    profile("fail = lower\nmcu_version = 2.1.0.7\n"); // reply ea900002000402000f
    EXPECT_EQ(read_zr5_serial_number(), 10U);
    EXPECT_EQ(read_zr5_FW_Version(1), 0x02010000U);
    EXPECT_EQ(read_zr5_FW_Version(2), 0U);
}

// A reply cut short reads as if zero bytes followed: with the selector and
// item code complete, the serial query takes value 0 and unmasks it.
TEST_F(IdentityTest, CutReplyIsZeroFilled) {
    profile("fail = crash\n"); // prints EB1000080, then dies
    EXPECT_EQ(read_zr5_serial_number(), ventorelle::kSerialNumberMask);
    // 0 would come out both for a refused reply and for an accepted one whose value is
    // zero-filled.
    EXPECT_EQ(read_zr5_FW_Version(1), 0U);
}

// Only types 1 and 2 name a version; any other value must return 0 before a process is started.
TEST_F(IdentityTest, UnknownVersionTypeDoesNotRunTheTool) {
    EXPECT_EQ(read_zr5_FW_Version(0), 0U);
    EXPECT_EQ(read_zr5_FW_Version(3), 0U);
    EXPECT_EQ(read_zr5_FW_Version(0xFFFF), 0U);
    EXPECT_TRUE(tool_runs().empty());
}

TEST_F(IdentityTest, SuccessfulReadPublishesIdentity) {
    profile("serial = 12345678\nmcu_version = 1.2.3.4\ndsp_version = 10.20.30.40\n");

    // One call runs all three queries, then publishes to AppData and to both files; the checks
    // below follow that result through each place.
    proc_read_serial_number();

    EXPECT_TRUE(AppData_get_valid_serial_number(&AppData));
    EXPECT_EQ(AppData_get_serial_number(&AppData), 12345678U);
    EXPECT_EQ(AppData_get_zr5_model(&AppData), 34);
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{kSerialRun, kMcuRun, kDspRun}));
    // The files are compared byte for byte, so indentation, key order and the final newline are
    // part of what is tested.
    EXPECT_EQ(user_data_file(), "{\n"
                                "    \"Serial_Number\": 12345678,\n"
                                "    \"usb_connected\": true,\n"
                                "    \"wss_connected\": false\n"
                                "}\n");
    EXPECT_EQ(version_file(), "{\n"
                              "    \"Ventorelle_Version\": \"1.2.2.2\",\n"
                              "    \"zr5_MCU_FW_Version\": \"1.2.3.4\",\n"
                              "    \"zr5_DSP_FW_Version\": \"10.20.30.40\"\n"
                              "}\n");
}

TEST_F(IdentityTest, RejectedVersionIsPublishedAsZero) {
    profile("serial = 9999\nfail.mcu = io\ndsp_version = 5.6.7.8\n");

    proc_read_serial_number();

    EXPECT_TRUE(AppData_get_valid_serial_number(&AppData));
    EXPECT_EQ(AppData_get_zr5_model(&AppData), 0);
    EXPECT_EQ(version_file(), "{\n"
                              "    \"Ventorelle_Version\": \"1.2.2.2\",\n"
                              "    \"zr5_MCU_FW_Version\": \"0.0.0.0\",\n"
                              "    \"zr5_DSP_FW_Version\": \"5.6.7.8\"\n"
                              "}\n");
}

TEST_F(IdentityTest, FailedReadKeepsEarlierIdentityAndPauses) {
    profile("serial = 12345678\nmcu_version = 1.2.3.4\n");
    proc_read_serial_number();
    ASSERT_TRUE(AppData_get_valid_serial_number(&AppData));
    // A rewrite of the version file would replace this text.
    const auto version_path = box().work_dir() / "Ventorelle_Version.json";
    device_test::write_file(version_path, "untouched");
    // The profile holds a new serial number as well as the failure, so a value taken over in spite
    // of the failed query would show as 55555555.
    profile("serial = 55555555\nfail.serial = timeout\n");

    const auto start = std::chrono::steady_clock::now();
    proc_read_serial_number();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // Only the valid flag drops. The number and model of the last good read stay, so code that
    // reads them must check the flag to know whether they are current.
    EXPECT_FALSE(AppData_get_valid_serial_number(&AppData));
    EXPECT_EQ(AppData_get_serial_number(&AppData), 12345678U);
    EXPECT_EQ(AppData_get_zr5_model(&AppData), 34);
    EXPECT_EQ(user_data_file(), "{\n"
                                "    \"Serial_Number\": 12345678,\n"
                                "    \"usb_connected\": false,\n"
                                "    \"wss_connected\": false\n"
                                "}\n");
    // The marker text is still there, so a failed read does not write the version file at all, not
    // even with zeros.
    EXPECT_EQ(read_file(version_path), "untouched");
    // The failed read adds just one run: without a serial number the two version queries are
    // skipped.
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{kSerialRun, kMcuRun, kDspRun, kSerialRun}));
    // The pause is spent inside the call, so a caller that loops on failures is slowed down
    // without waiting itself. Only the lower bound is checked, as a loaded machine can take
    // longer.
    EXPECT_GE(elapsed, ventorelle::kIdentityRetryPause);
}

} // namespace
