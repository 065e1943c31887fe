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

#include <cstddef>
#include <cstdint>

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

// The hello carries zeros where the client mark goes.
inline constexpr int kHelloCommand = 5;

// Characters of a message's label, not counting its terminating zero.
inline constexpr std::size_t kLabelMax = 19;

// Where a right-aligned payload of `length` bytes (at most kDataSize) starts.
constexpr std::size_t payload_offset(std::size_t length) {
    return kSize - length;
}

static_assert(kDataSize == 242);
static_assert(payload_offset(11) == 245);

} // namespace ventorelle::frame
