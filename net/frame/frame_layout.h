// The one definition of the 256-byte sync frame: sizes, offsets and the fixed
// values the agent writes. Every reader and writer of a frame uses these.
//
//   byte  0      reserved, 0x00
//   byte  1      frame tag, 0x02
//   bytes 2-5    device serial number, big-endian
//   bytes 6-9    client mark, big-endian (zero in the hello)
//   byte  10     command (low 8 bits)
//   byte  11     sub-state (low 8 bits)
//   bytes 12-13  length, big-endian (low 16 bits)
//   bytes 14-255 data area; a payload of L bytes fills its last L bytes
#pragma once

#include "state/processor.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ventorelle::frame {

inline constexpr std::size_t kSize = 256;
inline constexpr std::size_t kHeaderSize = 14;
inline constexpr std::size_t kDataSize = kSize - kHeaderSize; // 242

inline constexpr std::size_t kReservedOffset = 0;
inline constexpr std::size_t kTagOffset = 1;
inline constexpr std::size_t kSerialOffset = 2;
inline constexpr std::size_t kClientMarkOffset = 6;
inline constexpr std::size_t kCommandOffset = 10;
inline constexpr std::size_t kSubStateOffset = 11;
inline constexpr std::size_t kLengthOffset = 12;
inline constexpr std::size_t kDataOffset = kHeaderSize;

inline constexpr std::uint8_t kTag = 0x02;

// Marks every message of the agent except the hello. The sync server and the
// test peers that stand in for it hold the same value ("zR5!" in ASCII).
inline constexpr std::uint32_t kClientMark = 0x7A523521;

// The commands of the sync protocol, in byte 10.
namespace command {
inline constexpr std::uint8_t kNone = 0;        // no reply
inline constexpr std::uint8_t kVersion = 1;     // the agent's version
inline constexpr std::uint8_t kDeviceWord = 2;  // a raw device command
inline constexpr std::uint8_t kMcuFirmware = 3; // download or install MCU firmware
inline constexpr std::uint8_t kDspFirmware = 4; // download or install DSP firmware
inline constexpr std::uint8_t kHello = 5;       // carries zeros where the client mark goes
} // namespace command

// The sub-states of the firmware commands, in byte 11: what the server asks
// for, what the agent's answer carries, and what the handling leaves in the
// receive message to have that answer sent (or not).
namespace sub_state {
inline constexpr std::uint8_t kNoReply = 0;
inline constexpr std::uint8_t kDownloadRequest = 1;
inline constexpr std::uint8_t kAnswer = 2;
inline constexpr std::uint8_t kUpdateRequest = 6;
inline constexpr std::uint8_t kReplyOk = 7;
inline constexpr std::uint8_t kReplyFailed = 8;
} // namespace sub_state

// The processor a firmware command is about, or nothing for other commands.
constexpr std::optional<Processor> firmware_processor(int command_byte) {
    if (command_byte == command::kMcuFirmware) {
        return Processor::mcu;
    }
    if (command_byte == command::kDspFirmware) {
        return Processor::dsp;
    }
    return std::nullopt;
}

constexpr std::uint8_t firmware_command(Processor p) {
    return p == Processor::mcu ? command::kMcuFirmware : command::kDspFirmware;
}

// Characters of a message's label, not counting its terminating zero.
inline constexpr std::size_t kLabelMax = 19;

// Where a right-aligned payload of `length` bytes (at most kDataSize) starts.
constexpr std::size_t payload_offset(std::size_t length) {
    return kSize - length;
}

static_assert(kDataSize == 242);
static_assert(payload_offset(11) == 245);

} // namespace ventorelle::frame
