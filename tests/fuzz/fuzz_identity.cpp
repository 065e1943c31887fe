// The device's reply words and the identity read, with the device tool's
// replies taken from the input (stand_in_tool_runner.cpp) and the pause after
// a failed read counted instead of slept (stand_in_identity_pause.cpp).
//
// Properties:
//  - a reply is accepted exactly when its bit 11 is 1 and bit 12 is 0, and
//    every bit that the decoder is meant to read (selector, bits 11-12, item
//    code, value) equals the same bit of the decoded fields written again by
//    the simulated tool's own encoder; a word that encoder writes, with or
//    without noise in the ignored bits, decodes to its fields;
//  - the identity read asks the tool for the serial number, then, only when
//    one was accepted, for the MCU and the DSP versions; AppData then holds
//    the valid flag, the serial number, its model digits and both versions,
//    and a rejected serial number leaves all but the flag as they were and
//    pauses once;
//  - a version query of any type other than 1 and 2 gives 0 without a tool
//    run.
#include "device/identity.h"
#include "device/serial_mask.h"
#include "fuzz_support.h"
#include "stand_ins.h"
#include "state/app_data.h"
#include "tools/zr5_sim_tool/reply_encoder.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Digits = std::array<unsigned, ventorelle::kReplyWordDigits>;

// The 18 digit values of a reply: upper-case hex only, anything else and
// anything missing reads as 0.
Digits digits_of(const std::string &reply) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    Digits d{};
    for (std::size_t i = 0; i < d.size() && i < reply.size(); ++i) {
        const char *at = reply[i] == '\0' ? nullptr : std::strchr(kHex, reply[i]);
        d[i] = at == nullptr ? 0U : static_cast<unsigned>(at - kHex);
    }
    return d;
}

unsigned bit(const Digits &d, unsigned index) {
    return (d[index / 4] >> (3 - index % 4)) & 1U;
}

bool is_read_bit(unsigned index) {
    return (index >= 7 && index <= 8) || index == 11 || index == 12 ||
           (index >= 15 && index <= 30) || (index >= 39 && index <= 70);
}

void check_decoder(const std::string &reply) {
    const Digits d = digits_of(reply);
    const std::optional<ventorelle::ReplyWord> word = ventorelle::decode_reply_word(reply);
    FUZZ_CHECK(word.has_value() == (bit(d, 11) == 1 && bit(d, 12) == 0));
    if (!word) {
        return;
    }
    FUZZ_CHECK(word->selector < 4 && word->item_code <= 0xFFFF);
    const Digits again =
        digits_of(zr5sim::to_hex(zr5sim::encode_reply(word->selector, word->item_code, word->value,
                                                      /*noise=*/false)));
    for (unsigned i = 0; i < 72; ++i) {
        FUZZ_CHECK(!is_read_bit(i) || bit(d, i) == bit(again, i));
    }
}

void check_encoder_round_trip(FuzzedDataProvider &in) {
    const unsigned selector = in.ConsumeIntegralInRange<unsigned>(0, 3);
    const auto item_code = in.ConsumeIntegral<std::uint16_t>();
    const auto value = in.ConsumeIntegral<std::uint32_t>();
    const bool noise = in.ConsumeBool();
    const std::optional<ventorelle::ReplyWord> word = ventorelle::decode_reply_word(
        zr5sim::to_hex(zr5sim::encode_reply(selector, item_code, value, noise)));
    FUZZ_CHECK(word.has_value());
    FUZZ_CHECK(word->selector == selector && word->item_code == item_code && word->value == value);
}

// What a reply means to each query, from the accepted pairs alone.
std::optional<std::uint32_t> accepted(const std::string &reply,
                                      std::initializer_list<std::pair<unsigned, unsigned>> pairs) {
    const auto word = ventorelle::decode_reply_word(reply);
    if (!word) {
        return std::nullopt;
    }
    for (const auto &[selector, item_code] : pairs) {
        if (word->selector == selector && word->item_code == item_code) {
            return word->value;
        }
    }
    return std::nullopt;
}

std::uint32_t expected_serial(const std::string &reply) {
    const auto v = accepted(reply, {{2, 4}, {1, 5}});
    return v ? *v ^ ventorelle::kSerialNumberMask : ventorelle::kNoSerialNumber;
}

std::uint32_t expected_version(const std::string &reply) {
    return accepted(reply, {{1, 1}, {2, 2}}).value_or(0);
}

std::vector<std::string> query(std::string_view request) {
    return {"-w", std::string(request)};
}

bool version_is(const std::uint8_t (&bytes)[4], std::uint32_t v) {
    return bytes[0] == (v >> 24 & 0xFF) && bytes[1] == (v >> 16 & 0xFF) &&
           bytes[2] == (v >> 8 & 0xFF) && bytes[3] == (v & 0xFF);
}

void check_identity_read(const std::array<std::string, 3> &replies, bool valid_before) {
    fuzz_stand_in::reset();
    fuzz_stand_in::tool.replies.assign(replies.begin(), replies.end());
    // Earlier values that a failed read must keep.
    AppData.serial_number = 0x0BADCAFE;
    AppData.zr5_model = 77;
    AppData.valid_serial_number = valid_before ? 1 : 0;
    std::memset(AppData.zr5_MCU_FW_Version, 9, 4);
    std::memset(AppData.zr5_DSP_FW_Version, 8, 4);

    proc_read_serial_number();

    const auto &calls = fuzz_stand_in::tool.calls;
    FUZZ_CHECK(!calls.empty() && calls[0] == query(ventorelle::kSerialNumberRequest));
    const std::uint32_t serial = expected_serial(replies[0]);
    if (serial == ventorelle::kNoSerialNumber) {
        FUZZ_CHECK(calls.size() == 1);
        FUZZ_CHECK(fuzz_stand_in::identity_pauses == 1);
        FUZZ_CHECK(AppData.valid_serial_number == 0);
        FUZZ_CHECK(AppData.serial_number == 0x0BADCAFE && AppData.zr5_model == 77);
        FUZZ_CHECK(version_is(AppData.zr5_MCU_FW_Version, 0x09090909));
        FUZZ_CHECK(version_is(AppData.zr5_DSP_FW_Version, 0x08080808));
        return;
    }
    FUZZ_CHECK(calls.size() == 3);
    FUZZ_CHECK(calls[1] == query(ventorelle::kMcuVersionRequest));
    FUZZ_CHECK(calls[2] == query(ventorelle::kDspVersionRequest));
    FUZZ_CHECK(fuzz_stand_in::identity_pauses == 0);
    FUZZ_CHECK(AppData.valid_serial_number == 1);
    FUZZ_CHECK(AppData.serial_number == serial);
    FUZZ_CHECK(AppData.zr5_model == static_cast<std::int32_t>(serial / 10000 % 100));
    FUZZ_CHECK(version_is(AppData.zr5_MCU_FW_Version, expected_version(replies[1])));
    FUZZ_CHECK(version_is(AppData.zr5_DSP_FW_Version, expected_version(replies[2])));
}

void check_version_query(std::uint16_t type, const std::string &reply) {
    fuzz_stand_in::reset();
    fuzz_stand_in::tool.replies.push_back(reply);
    const std::uint32_t version = read_zr5_FW_Version(type);
    const auto &calls = fuzz_stand_in::tool.calls;
    if (type != ventorelle::kMcuVersionType && type != ventorelle::kDspVersionType) {
        FUZZ_CHECK(version == 0 && calls.empty());
        return;
    }
    FUZZ_CHECK(calls.size() == 1);
    FUZZ_CHECK(calls[0] == query(type == ventorelle::kMcuVersionType
                                     ? ventorelle::kMcuVersionRequest
                                     : ventorelle::kDspVersionRequest));
    FUZZ_CHECK(version == expected_version(reply));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_stand_in::install_tool();
    fuzz_stand_in::install_identity_pause();
    // The identity read publishes what it reads in the status files.
    ::setenv("VENTORELLE_WORK_DIR", fuzz_support::private_folder().c_str(), 1);
    AppData_init(&AppData);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::array<std::string, 3> replies;
    for (std::string &reply : replies) {
        reply = in.ConsumeRandomLengthString(40);
        check_decoder(reply);
    }
    const std::string fourth = in.ConsumeRandomLengthString(40);
    const bool valid_before = in.ConsumeBool();
    const auto type = in.ConsumeIntegral<std::uint16_t>();
    check_encoder_round_trip(in);

    check_identity_read(replies, valid_before);
    check_version_query(type, fourth);
    return 0;
}
