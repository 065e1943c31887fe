// One sync message: the 256-byte wire frame exchanged with the sync server,
// its decoded header and the three operations that write and read it.
//
// Operations are called through the record's fields with the record first:
//   msg->set_header(msg, 1, 0, 0);
// Messages are used on the sync thread only and have no lock.
#pragma once

#include "net/frame/frame_layout.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct zr5Message;

// Stores command, sub-state and length in the record and writes frame bytes
// 0-13: tag, the serial number held in AppData, the client mark (zero when
// the command is exactly 5), and the low 8, 8 and 16 bits of the three
// values. The data area is left alone.
void zr5Message_set_header(zr5Message *msg, int command, int sub_state, int length);

// Copies up to 19 characters of `label` (when given) into the record, clears
// the data area and right-aligns the first (count % 256) bytes of `source`
// (zeros when no source). Returns 0; -1 without a message; 1, with the message
// unchanged, when count % 256 exceeds the 242-byte data area.
int zr5Message_set_data(zr5Message *msg, const void *source, const char *label, int count);

// Takes in one received frame of `received` bytes and decodes its header.
// Returns 0; -1 without a message or source; 1, with the message unchanged,
// when `received` is not exactly 256: a partial or oversized delivery is
// never decoded as a frame. Byte 0 is not looked at.
int zr5Message_get_data_from_wsi(zr5Message *msg, const void *source, std::size_t received);

struct zr5Message {
    std::uint8_t frame[ventorelle::frame::kSize]{};
    std::int32_t frame_tag = 0;
    std::uint32_t serial_number = 0;
    std::uint32_t client_mark = 0;
    std::int32_t command = 0;
    std::int32_t sub_state = 0;
    std::int32_t length = 0;
    // Always frame + 14; the record therefore must not be copied.
    std::uint8_t *data = frame + ventorelle::frame::kDataOffset;
    std::uint64_t frame_size = ventorelle::frame::kSize;
    char label[ventorelle::frame::kLabelMax + 1]{};
    void (*set_header)(zr5Message *, int, int, int) = zr5Message_set_header;
    int (*set_data)(zr5Message *, const void *, const char *, int) = zr5Message_set_data;
    int (*get_data_from_wsi)(zr5Message *, const void *,
                             std::size_t) = zr5Message_get_data_from_wsi;

    zr5Message() = default;
    zr5Message(const zr5Message &) = delete;
    zr5Message &operator=(const zr5Message &) = delete;
};

// A new message with a zero frame, or nullptr when memory is exhausted.
zr5Message *createzr5Message();
// Releases a message; nothing happens without one.
void destroyzr5Message(zr5Message *msg);

namespace ventorelle {
struct zr5MessageDeleter {
    void operator()(zr5Message *msg) const noexcept { destroyzr5Message(msg); }
};
using zr5MessagePtr = std::unique_ptr<zr5Message, zr5MessageDeleter>;
} // namespace ventorelle
