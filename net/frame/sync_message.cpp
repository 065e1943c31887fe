#include "net/frame/sync_message.h"

#include "state/app_data.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

namespace frame = ventorelle::frame;

namespace {

void put_be32(std::uint8_t *out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

void put_be16(std::uint8_t *out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

std::uint32_t get_be32(std::span<const std::uint8_t, 4> in) {
    return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
           static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

std::uint16_t get_be16(std::span<const std::uint8_t, 2> in) {
    return static_cast<std::uint16_t>(in[0] << 8 | in[1]);
}

// Only the low bits of the integers reach the wire.
std::uint8_t low8(int value) {
    return static_cast<std::uint8_t>(value);
}
std::uint16_t low16(int value) {
    return static_cast<std::uint16_t>(value);
}

} // namespace

zr5Message *createzr5Message() {
    return new (std::nothrow) zr5Message;
}

void destroyzr5Message(zr5Message *msg) {
    delete msg;
}

void zr5Message_set_header(zr5Message *msg, int command, int sub_state, int length) {
    if (msg == nullptr) {
        return;
    }
    msg->command = command;
    msg->sub_state = sub_state;
    msg->length = length;

    std::uint8_t *f = msg->frame;
    f[frame::kReservedOffset] = 0x00;
    f[frame::kTagOffset] = frame::kTag;
    put_be32(f + frame::kSerialOffset, AppData_get_serial_number(&AppData));
    // Decided on the full value: command 261 shares its low byte with the
    // hello but is not one.
    put_be32(f + frame::kClientMarkOffset,
             command == frame::command::kHello ? 0U : frame::kClientMark);
    f[frame::kCommandOffset] = low8(command);
    f[frame::kSubStateOffset] = low8(sub_state);
    put_be16(f + frame::kLengthOffset, low16(length));
}

int zr5Message_set_data(zr5Message *msg, const void *source, const char *label, int count) {
    if (msg == nullptr) {
        return -1;
    }
    const std::size_t payload = static_cast<unsigned>(count) & 0xFFU;
    // A payload that does not fit is refused whole: cutting it would send the
    // server something nobody asked for.
    if (payload > frame::kDataSize) {
        return 1;
    }
    if (label != nullptr) {
        const std::size_t n = ::strnlen(label, frame::kLabelMax);
        std::memcpy(msg->label, label, n);
        msg->label[n] = '\0';
    }
    std::uint8_t *area = msg->frame + frame::kDataOffset;
    std::fill_n(area, frame::kDataSize, std::uint8_t{0});
    if (source != nullptr && payload > 0) {
        std::memcpy(msg->frame + frame::payload_offset(payload), source, payload);
    }
    msg->data = area;
    return 0;
}

int zr5Message_get_data_from_wsi(zr5Message *msg, const void *source, std::size_t received) {
    if (msg == nullptr || source == nullptr) {
        return -1;
    }
    if (received != frame::kSize) {
        return 1;
    }
    std::memcpy(msg->frame, source, frame::kSize);

    const std::span<const std::uint8_t, frame::kSize> f(msg->frame);
    msg->frame_tag = f[frame::kTagOffset];
    msg->serial_number = get_be32(f.subspan<frame::kSerialOffset, 4>());
    msg->client_mark = get_be32(f.subspan<frame::kClientMarkOffset, 4>());
    msg->command = f[frame::kCommandOffset];
    msg->sub_state = f[frame::kSubStateOffset];
    msg->length = get_be16(f.subspan<frame::kLengthOffset, 2>());
    msg->data = msg->frame + frame::kDataOffset;
    return 0;
}
