// The 256-byte sync frame. Every input is used twice:
//  - as one delivery from the server, of whatever length it has: only a
//    delivery of exactly one frame is decoded, and then every field equals
//    the bytes at its offset in the layout; the values written again by the
//    encoder give back the same bytes, save the three that the agent always
//    writes its own way (reserved byte, tag, client mark);
//  - as header values, a payload count, a payload and a label for the
//    encoder, in either order: the frame holds what the layout says, a
//    payload that does not fit leaves the message as it was, and decoding
//    the written frame gives back the values' low bits.
#include "fuzz_support.h"
#include "net/frame/frame_layout.h"
#include "net/frame/sync_message.h"
#include "state/app_data.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace frame = ventorelle::frame;

namespace {

using Frame = std::array<std::uint8_t, frame::kSize>;

std::uint32_t read_be(const std::uint8_t *bytes, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

void write_be(std::uint8_t *bytes, std::size_t width, std::uint64_t value) {
    for (std::size_t i = width; i-- > 0; value >>= 8) {
        bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
    }
}

std::uint32_t mark_for(int command) {
    return command == frame::command::kHello ? 0 : frame::kClientMark;
}

// Everything a message holds, so that "left unchanged" can be checked.
struct Snapshot {
    Frame bytes{};
    std::int32_t frame_tag, command, sub_state, length;
    std::uint32_t serial_number, client_mark;
    std::string label;

    explicit Snapshot(const zr5Message &m)
        : frame_tag(m.frame_tag), command(m.command), sub_state(m.sub_state), length(m.length),
          serial_number(m.serial_number), client_mark(m.client_mark), label(m.label) {
        std::copy(std::begin(m.frame), std::end(m.frame), bytes.begin());
    }
    bool operator==(const Snapshot &) const = default;
};

void check_invariants(const zr5Message &m) {
    FUZZ_CHECK(m.data == m.frame + frame::kDataOffset);
    FUZZ_CHECK(m.frame_size == frame::kSize);
    FUZZ_CHECK(std::strlen(m.label) <= frame::kLabelMax);
}

// The header that the layout asks for, written here without the encoder.
void write_header(Frame &f, int command, int sub_state, int length) {
    f[frame::kReservedOffset] = 0x00;
    f[frame::kTagOffset] = frame::kTag;
    write_be(&f[frame::kSerialOffset], 4, AppData.serial_number);
    write_be(&f[frame::kClientMarkOffset], 4, mark_for(command));
    write_be(&f[frame::kCommandOffset], 1, static_cast<unsigned>(command));
    write_be(&f[frame::kSubStateOffset], 1, static_cast<unsigned>(sub_state));
    write_be(&f[frame::kLengthOffset], 2, static_cast<unsigned>(length));
}

void decode_delivery(const std::uint8_t *delivery, std::size_t size) {
    ventorelle::zr5MessagePtr rx(createzr5Message());
    FUZZ_CHECK(rx != nullptr);
    // A frame taken in before, so that a refused delivery has something to
    // leave alone.
    Frame earlier;
    earlier.fill(0xA5);
    FUZZ_CHECK(rx->get_data_from_wsi(rx.get(), earlier.data(), earlier.size()) == 0);
    const Snapshot before(*rx);

    const int result = rx->get_data_from_wsi(rx.get(), delivery, size);
    check_invariants(*rx);
    if (size != frame::kSize) {
        FUZZ_CHECK(result == 1);
        FUZZ_CHECK(Snapshot(*rx) == before);
        return;
    }
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(std::memcmp(rx->frame, delivery, frame::kSize) == 0);
    FUZZ_CHECK(rx->frame_tag == delivery[frame::kTagOffset]);
    FUZZ_CHECK(rx->serial_number == read_be(delivery + frame::kSerialOffset, 4));
    FUZZ_CHECK(rx->client_mark == read_be(delivery + frame::kClientMarkOffset, 4));
    FUZZ_CHECK(rx->command == static_cast<int>(read_be(delivery + frame::kCommandOffset, 1)));
    FUZZ_CHECK(rx->sub_state == static_cast<int>(read_be(delivery + frame::kSubStateOffset, 1)));
    FUZZ_CHECK(rx->length == static_cast<int>(read_be(delivery + frame::kLengthOffset, 2)));

    // Written again: the payload is the data area from its first non-zero
    // byte on, right-aligned as the layout puts it.
    const std::uint8_t *area = delivery + frame::kDataOffset;
    const std::size_t leading_zeros = static_cast<std::size_t>(
        std::find_if(area, area + frame::kDataSize, [](std::uint8_t b) { return b != 0; }) - area);
    const std::size_t payload = frame::kDataSize - leading_zeros;
    AppData.serial_number = rx->serial_number;
    ventorelle::zr5MessagePtr tx(createzr5Message());
    FUZZ_CHECK(tx != nullptr);
    tx->set_header(tx.get(), rx->command, rx->sub_state, rx->length);
    FUZZ_CHECK(
        tx->set_data(tx.get(), rx->data + leading_zeros, nullptr, static_cast<int>(payload)) == 0);
    Frame expected;
    std::copy(delivery, delivery + frame::kSize, expected.begin());
    expected[frame::kReservedOffset] = 0x00;
    expected[frame::kTagOffset] = frame::kTag;
    write_be(&expected[frame::kClientMarkOffset], 4, mark_for(rx->command));
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), tx->frame));
}

void encode_values(FuzzedDataProvider &in) {
    AppData.serial_number = in.ConsumeIntegral<std::uint32_t>();
    const int command = in.ConsumeIntegral<int>();
    const int sub_state = in.ConsumeIntegral<int>();
    const int length = in.ConsumeIntegral<int>();
    const int count = in.ConsumeIntegral<int>();
    const bool header_first = in.ConsumeBool();
    const bool with_source = in.ConsumeBool();
    const bool with_label = in.ConsumeBool();
    const std::string label = in.ConsumeRandomLengthString(2 * frame::kLabelMax);
    // set_data reads count % 256 bytes of its source: give it all 256.
    std::vector<std::uint8_t> source = in.ConsumeBytes<std::uint8_t>(256);
    source.resize(256, 0x5A);

    ventorelle::zr5MessagePtr tx(createzr5Message());
    FUZZ_CHECK(tx != nullptr);
    std::fill(std::begin(tx->frame), std::end(tx->frame), std::uint8_t{0xC3});
    std::strcpy(tx->label, "earlier label");
    Frame expected;
    expected.fill(0xC3);
    std::string expected_label = tx->label;

    const std::size_t payload = static_cast<unsigned>(count) & 0xFFU;
    const bool fits = payload <= frame::kDataSize;
    int result = 0;
    const auto write_data = [&] {
        result = tx->set_data(tx.get(), with_source ? source.data() : nullptr,
                              with_label ? label.c_str() : nullptr, count);
    };
    if (header_first) {
        tx->set_header(tx.get(), command, sub_state, length);
        write_data();
    } else {
        write_data();
        tx->set_header(tx.get(), command, sub_state, length);
    }
    check_invariants(*tx);

    write_header(expected, command, sub_state, length);
    if (fits) {
        std::fill(expected.begin() + frame::kDataOffset, expected.end(), std::uint8_t{0});
        if (with_source) {
            std::copy_n(source.begin(), payload, expected.end() - static_cast<long>(payload));
        }
        if (with_label) {
            expected_label = std::string(label.c_str()).substr(0, frame::kLabelMax);
        }
    }
    FUZZ_CHECK(result == (fits ? 0 : 1));
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), tx->frame));
    FUZZ_CHECK(tx->label == expected_label);
    FUZZ_CHECK(tx->command == command && tx->sub_state == sub_state && tx->length == length);
    // Writing never fills in the decoded fields of a send message.
    FUZZ_CHECK(tx->frame_tag == 0 && tx->serial_number == 0 && tx->client_mark == 0);

    // The written frame, decoded, gives back what reached the wire.
    ventorelle::zr5MessagePtr rx(createzr5Message());
    FUZZ_CHECK(rx != nullptr);
    FUZZ_CHECK(rx->get_data_from_wsi(rx.get(), tx->frame, frame::kSize) == 0);
    FUZZ_CHECK(rx->frame_tag == frame::kTag);
    FUZZ_CHECK(rx->serial_number == AppData.serial_number);
    FUZZ_CHECK(rx->client_mark == mark_for(command));
    FUZZ_CHECK(rx->command == (command & 0xFF));
    FUZZ_CHECK(rx->sub_state == (sub_state & 0xFF));
    FUZZ_CHECK(rx->length == (length & 0xFFFF));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (data != nullptr) {
        decode_delivery(data, size);
    }
    FuzzedDataProvider in(data, size);
    encode_values(in);
    return 0;
}
