// Reads the attached device's identity (serial number, model number and the
// firmware versions of its MCU and DSP) through the device tool and publishes
// it in AppData.
#pragma once

#include "state/processor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ventorelle {

// The three request words passed with "-w".
inline constexpr std::string_view kSerialNumberRequest = "EB0000080000000001";
inline constexpr std::string_view kMcuVersionRequest = "EA8000020000000001";
inline constexpr std::string_view kDspVersionRequest = "EB0000040000000001";

// Digits of a request or reply word; a shorter reply reads as if zero bytes
// followed it, later characters are ignored.
inline constexpr std::size_t kReplyWordDigits = 18;

// read_zr5_serial_number() result when no serial number could be read.
inline constexpr std::uint32_t kNoSerialNumber = 10;

// read_zr5_FW_Version() types: the processor's number there.
inline constexpr std::uint16_t kMcuVersionType = 1;
inline constexpr std::uint16_t kDspVersionType = 2;

// The version query's request word for the processor.
constexpr std::string_view version_request(Processor p) {
    return p == Processor::mcu ? kMcuVersionRequest : kDspVersionRequest;
}

// A failed identity read holds its caller (and mutex_handle) this long, so
// that a device that does not answer is not asked again at once; a stop of
// the agent ends the pause early.
inline constexpr std::chrono::seconds kIdentityRetryPause{2};

// The fields of a reply word that passed the check of its bits 11 and 12.
struct ReplyWord {
    unsigned selector;   // bits 7-8
    unsigned item_code;  // bits 15-30
    std::uint32_t value; // bits 39-70
};

// Bits are numbered from 0, the most significant bit of the first digit.
// Returns nothing when bit 11 is 0 or bit 12 is 1.
std::optional<ReplyWord> decode_reply_word(std::string_view reply);

// The serial number in a reply to kSerialNumberRequest, or kNoSerialNumber.
std::uint32_t serial_number_from_reply(std::string_view reply);

// The version in a reply to either version request, or 0.
std::uint32_t firmware_version_from_reply(std::string_view reply);

// The two decimal digits above the lowest four (12345678 gives 34).
std::int32_t zr5_model_from_serial_number(std::uint32_t serial_number);

// Waits kIdentityRetryPause after a failed identity read, or less on a stop.
void identity_retry_pause();

// What identity_retry_pause() does instead, for a test that must not sleep.
// Set once at start, before any thread; nullptr, the default, pauses.
using IdentityPauseSeam = void (*)();
void set_identity_pause_seam(IdentityPauseSeam seam);

} // namespace ventorelle

// 0-9 and A-F give their value; every other character (lower-case letters
// included) gives 0.
int char_to_int_hex_format(char c);

// Runs the serial-number query; the serial number or 10.
std::uint32_t read_zr5_serial_number();

// Runs the version query of type 1 (MCU) or 2 (DSP); the version, most
// significant part first, or 0. Other types return 0 without running the tool.
std::uint32_t read_zr5_FW_Version(std::uint16_t type);

// The identity read. On success AppData holds the model, the valid flag, the
// serial number and both versions (status files rewritten); on failure only
// the valid flag is cleared and the call pauses for kIdentityRetryPause.
// Callers other than the first one at start-up hold mutex_handle.
void proc_read_serial_number();
