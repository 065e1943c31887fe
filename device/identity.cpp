/*
 * Reads the device's serial number and firmware versions by running the device tool, and publishes
 * them in AppData. A query's reply is unpacked from hex digits into a bit word, checked for its
 * two fixed bits and for an accepted selector and item code, and only then yields a value.
 * proc_read_serial_number drives this: the serial number comes first, and the versions are asked
 * for only when it could be read.
 */
#include "device/identity.h"

#include "device/serial_mask.h"
#include "device/tool_runner.h"
#include "state/app_data.h"
#include "state/stop.h"

#include <algorithm>
#include <array>
#include <string>

namespace ventorelle {
namespace {

// Null means the real pause; a function set here replaces it entirely.
IdentityPauseSeam identity_pause_seam = nullptr;

struct Pair {
    unsigned selector;
    unsigned item_code;
};

// (selector, item code) pairs that a query accepts in a reply.
constexpr std::array<Pair, 2> kSerialNumberPairs{{{2, 4}, {1, 5}}};
constexpr std::array<Pair, 2> kVersionPairs{{{1, 1}, {2, 2}}};

// Field positions in the 72-bit word.
constexpr unsigned kSelectorBit = 7;
constexpr unsigned kSelectorWidth = 2;
constexpr unsigned kMustBeOneBit = 11;
constexpr unsigned kMustBeZeroBit = 12;
constexpr unsigned kItemCodeBit = 15;
constexpr unsigned kItemCodeWidth = 16;
constexpr unsigned kValueBit = 39;
constexpr unsigned kValueWidth = 32;

class WordBits {
  public:
    // Digits missing from a short reply stay 0, and characters beyond the word are ignored.
    explicit WordBits(std::string_view reply) {
        const std::size_t n = std::min(reply.size(), kReplyWordDigits);
        for (std::size_t i = 0; i < n; ++i) {
            digits_[i] = char_to_int_hex_format(reply[i]);
        }
    }

    unsigned bit(unsigned index) const {
        // Bit 0 is the highest bit of the first digit. Bit 11 is therefore the lowest bit of digit
        // 2, counting digits from 0: 11 / 4 = 2, shift 3 - 3 = 0.
        return static_cast<unsigned>(digits_[index / 4] >> (3 - index % 4)) & 1U;
    }

    std::uint32_t field(unsigned first, unsigned width) const {
        std::uint32_t v = 0;
        for (unsigned i = first; i < first + width; ++i) {
            v = (v << 1) | bit(i);
        }
        return v;
    }

  private:
    std::array<int, kReplyWordDigits> digits_{};
};

template <std::size_t N>
std::optional<std::uint32_t> accepted_value(std::string_view reply,
                                            const std::array<Pair, N> &pairs) {
    const std::optional<ReplyWord> word = decode_reply_word(reply);
    if (!word) {
        return std::nullopt;
    }
    for (const Pair &p : pairs) {
        // Selector and item code must match as a pair: for a serial number (2, 4) passes and (2,
        // 5) does not.
        if (word->selector == p.selector && word->item_code == p.item_code) {
            return word->value;
        }
    }
    return std::nullopt;
}

std::string query(std::string_view request) {
    return run_cli_tool({"-w", std::string(request)});
}

} // namespace

// "011000080000000002" gives selector 2, item code 4 and value 1. An empty reply reads as all
// zeros and is rejected, because the bit that must be one is missing.
std::optional<ReplyWord> decode_reply_word(std::string_view reply) {
    const WordBits bits(reply);
    if (bits.bit(kMustBeOneBit) != 1 || bits.bit(kMustBeZeroBit) != 0) {
        return std::nullopt;
    }
    return ReplyWord{bits.field(kSelectorBit, kSelectorWidth),
                     bits.field(kItemCodeBit, kItemCodeWidth), bits.field(kValueBit, kValueWidth)};
}

std::uint32_t serial_number_from_reply(std::string_view reply) {
    const std::optional<std::uint32_t> v = accepted_value(reply, kSerialNumberPairs);
    // XOR with the mask recovers the number; a rejected reply gives kNoSerialNumber without
    // unmasking.
    return v ? *v ^ kSerialNumberMask : kNoSerialNumber;
}

std::uint32_t firmware_version_from_reply(std::string_view reply) {
    // A rejected reply and a reported version of 0 look the same to the caller.
    return accepted_value(reply, kVersionPairs).value_or(0);
}

std::int32_t zr5_model_from_serial_number(std::uint32_t serial_number) {
    // The model is the fifth and sixth decimal digits from the right: 123456789 / 10000 = 12345,
    // and 12345 % 100 = 45.
    return static_cast<std::int32_t>(serial_number / 10000U % 100U);
}

// A stop cuts the pause short: the sync thread then leaves at once.
void identity_retry_pause() {
    if (identity_pause_seam != nullptr) {
        identity_pause_seam();
    } else {
        pause_unless_stopped(kIdentityRetryPause);
    }
}

void set_identity_pause_seam(IdentityPauseSeam seam) {
    identity_pause_seam = seam;
}

} // namespace ventorelle

int char_to_int_hex_format(char c) {
    if (c >= '1' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // '0', lowercase letters and characters that are not hex digits all end here, so the caller
    // cannot tell them apart.
    return 0;
}

std::uint32_t read_zr5_serial_number() {
    return ventorelle::serial_number_from_reply(
        ventorelle::query(ventorelle::kSerialNumberRequest));
}

std::uint32_t read_zr5_FW_Version(std::uint16_t type) {
    using ventorelle::Processor;
    // An unknown type returns before the tool is run.
    if (type != ventorelle::kMcuVersionType && type != ventorelle::kDspVersionType) {
        return 0;
    }
    const Processor processor =
        type == ventorelle::kMcuVersionType ? Processor::mcu : Processor::dsp;
    return ventorelle::firmware_version_from_reply(
        ventorelle::query(ventorelle::version_request(processor)));
}

void proc_read_serial_number() {
    const std::uint32_t serial = read_zr5_serial_number();
    if (serial == ventorelle::kNoSerialNumber) {
        // Only the valid mark is cleared; the model, serial number and versions of the last good
        // read stay in AppData. The pause then spaces out the attempts of a caller that keeps
        // retrying.
        AppData_set_valid_serial_number(&AppData, 0);
        ventorelle::identity_retry_pause();
        return;
    }
    // The order of these writes is what the desktop application sees in the
    // status files: valid first (earlier serial number), then the new number.
    AppData.zr5_model = ventorelle::zr5_model_from_serial_number(serial);
    AppData_set_valid_serial_number(&AppData, 1);
    AppData_set_serial_number(&AppData, serial);
    // Both tool runs end before either version is published.
    const std::uint32_t mcu = read_zr5_FW_Version(ventorelle::kMcuVersionType);
    const std::uint32_t dsp = read_zr5_FW_Version(ventorelle::kDspVersionType);
    AppData_set_zr5_MCU_FW_Version(&AppData, mcu);
    AppData_set_zr5_DSP_FW_Version(&AppData, dsp);
}
