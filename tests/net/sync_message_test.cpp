#include "net/frame/sync_message.h"
#include "state/app_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace frame = ventorelle::frame;
using Bytes = std::vector<std::uint8_t>;

// Both ends are included, so 0 and 13 give the 14 header bytes. The last index may be at most 255.
Bytes frame_bytes(const zr5Message &m, std::size_t from, std::size_t to_inclusive) {
    return Bytes(m.frame + from, m.frame + to_inclusive + 1);
}

class SyncMessage : public ::testing::Test {
  protected:
    void SetUp() override {
        msg.reset(createzr5Message());
        // A fatal failure in SetUp keeps the test body from running, so the tests can use msg
        // without checking it again.
        ASSERT_NE(msg, nullptr);
        // The serial number is stored directly: the setter would also rewrite
        // the user-data file, which plays no part here.
        AppData.serial_number = 1234567;
    }
    // AppData outlives the fixture, so a serial left here would reach later tests in the same
    // process.
    void TearDown() override { AppData.serial_number = 0; }

    ventorelle::zr5MessagePtr msg;
};

TEST_F(SyncMessage, NewMessageIsZeroWithDataAtByte14) {
    EXPECT_EQ(frame_bytes(*msg, 0, 255), Bytes(256, 0));
    EXPECT_EQ(msg->frame_size, 256U);
    EXPECT_EQ(msg->data, msg->frame + 14);
    EXPECT_STREQ(msg->label, "");
    EXPECT_EQ(msg->command, 0);
    EXPECT_EQ(msg->sub_state, 0);
    EXPECT_EQ(msg->length, 0);
    EXPECT_EQ(msg->frame_tag, 0);
    EXPECT_EQ(msg->serial_number, 0U);
    EXPECT_EQ(msg->client_mark, 0U);
    // The operations are reached through pointers in the record, so creation must fill them in
    // before any call such as msg->set_header.
    EXPECT_EQ(msg->set_header, &zr5Message_set_header);
    EXPECT_EQ(msg->set_data, &zr5Message_set_data);
    EXPECT_EQ(msg->get_data_from_wsi, &zr5Message_get_data_from_wsi);
}

// One set_header call and the header it must give. The serial goes into bytes 2-5, high byte
// first: 1234567 is 0x0012D687, hence 00 12 D6 87.
struct HeaderCase {
    const char *name;
    std::uint32_t serial;
    // These are wider than their places in the frame: one byte each for command and sub-state, two
    // for length. Command 300 is 0x12C and leaves 0x2C; length 0x12345 leaves 23 45. The hello is
    // recognised by the full value 5, so 261, whose low byte is also 5, still gets the client
    // mark.
    int command, sub_state, length;
    Bytes header; // bytes 0-13
};

// Bytes 6-9 of every case but the hello: the client mark 0x7A523521.
const HeaderCase kHeaderCases[] = {
    {"hello", 1234567, 5, 0, 0, {0x00, 0x02, 0x00, 0x12, 0xD6, 0x87, 0, 0, 0, 0, 0x05, 0, 0, 0}},
    {"version reply carries the mark",
     1234567,
     1,
     0,
     0,
     {0x00, 0x02, 0x00, 0x12, 0xD6, 0x87, 0x7A, 0x52, 0x35, 0x21, 0x01, 0, 0, 0}},
    {"length is big-endian",
     1234567,
     3,
     2,
     258,
     {0x00, 0x02, 0x00, 0x12, 0xD6, 0x87, 0x7A, 0x52, 0x35, 0x21, 0x03, 0x02, 0x01, 0x02}},
    {"command keeps its low byte",
     1234567,
     300,
     0,
     0,
     {0x00, 0x02, 0x00, 0x12, 0xD6, 0x87, 0x7A, 0x52, 0x35, 0x21, 0x2C, 0, 0, 0}},
    {"low byte 5 is not the hello",
     1234567,
     261,
     0,
     0,
     {0x00, 0x02, 0x00, 0x12, 0xD6, 0x87, 0x7A, 0x52, 0x35, 0x21, 0x05, 0, 0, 0}},
    {"no device read yet",
     0,
     1,
     0,
     0,
     {0x00, 0x02, 0, 0, 0, 0, 0x7A, 0x52, 0x35, 0x21, 1, 0, 0, 0}},
    {"largest serial, sub-state and length cut to their bits",
     0xFFFFFFFF,
     4,
     0x1FF,
     0x12345,
     {0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x7A, 0x52, 0x35, 0x21, 0x04, 0xFF, 0x23, 0x45}},
};

TEST_F(SyncMessage, HeaderBytesAndRecord) {
    for (const HeaderCase &c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        ventorelle::zr5MessagePtr m(createzr5Message());
        ASSERT_NE(m, nullptr);
        // A non-zero fill makes a stray write of zeros into the data area show up too.
        std::memset(m->frame + 14, 0xEE, 242);
        AppData.serial_number = c.serial;

        m->set_header(m.get(), c.command, c.sub_state, c.length);

        EXPECT_EQ(frame_bytes(*m, 0, 13), c.header);
        EXPECT_EQ(frame_bytes(*m, 14, 255), Bytes(242, 0xEE)) << "data area touched";
        // Full values in the record, only their low bits on the wire.
        EXPECT_EQ(m->command, c.command);
        EXPECT_EQ(m->sub_state, c.sub_state);
        EXPECT_EQ(m->length, c.length);
        // Decoded fields keep the 0 of creation in a send message.
        EXPECT_EQ(m->frame_tag, 0);
        EXPECT_EQ(m->serial_number, 0U);
        EXPECT_EQ(m->client_mark, 0U);
    }
}

TEST_F(SyncMessage, HeaderReadsSerialAtTheMomentOfWriting) {
    msg->set_header(msg.get(), 1, 0, 0);
    // The second call must replace the serial bytes already in the frame, so a value cached at
    // creation or at the first call would fail here.
    AppData.serial_number = 0x01020304;
    msg->set_header(msg.get(), 1, 0, 0);
    EXPECT_EQ(frame_bytes(*msg, 2, 5), (Bytes{1, 2, 3, 4}));
}

struct DataCase {
    const char *name;
    Bytes source; // empty: no source
    int count;
    // Equals 256 minus the bytes copied: 7 bytes start at 249 and end on the frame's last byte,
    // 255.
    std::size_t first; // first byte of the payload in the frame; 256 for none
};

// strlen leaves out the terminating zero, so the payload is the characters alone.
Bytes text(const char *s) {
    return Bytes(s, s + std::strlen(s));
}
// Counting from 1 keeps payload bytes distinct from cleared ones; only the 256th byte wraps to 0.
Bytes ramp(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i + 1);
    }
    return b;
}

const DataCase kDataCases[] = {
    {"version bytes", {1, 2, 2, 2}, 4, 252},
    {"SUCCESS without its zero", text("SUCCESS"), 7, 249},
    {"DOWNLOAD_OK", text("DOWNLOAD_OK"), 11, 245},
    {"device reply of 18 bytes", ramp(18), 18, 238},
    {"whole data area", ramp(242), 242, 14},
    {"only the low 8 bits of the count", ramp(4), 256 + 4, 252},
    {"count 256 is 0", ramp(256), 256, 256},
    {"no source", {}, 4, 256},
    {"count 0", ramp(4), 0, 256},
};

TEST_F(SyncMessage, DataIsRightAlignedAndTheRestCleared) {
    for (const DataCase &c : kDataCases) {
        SCOPED_TRACE(c.name);
        // The cases share one message, so the whole frame is dirtied each round. Leftovers from
        // the previous case cannot pass for cleared bytes.
        std::memset(msg->frame, 0xEE, sizeof msg->frame);
        const Bytes header = frame_bytes(*msg, 0, 13);

        EXPECT_EQ(msg->set_data(msg.get(), c.source.empty() ? nullptr : c.source.data(), nullptr,
                                c.count),
                  0);

        const std::size_t len = 256 - c.first;
        // Zeros come first, then the payload. A count of 260 copies 4 bytes, giving 238 zeros
        // followed by 1, 2, 3, 4.
        Bytes expected(242 - len, 0);
        if (len > 0) {
            expected.insert(expected.end(), c.source.begin(), c.source.begin() + len);
        }
        EXPECT_EQ(frame_bytes(*msg, 14, 255), expected);
        EXPECT_EQ(frame_bytes(*msg, 0, 13), header) << "header touched";
        EXPECT_EQ(msg->data, msg->frame + 14);
    }
}

TEST_F(SyncMessage, OversizedPayloadIsRefusedAndNothingChanges) {
    msg->set_header(msg.get(), 2, 0, 0);
    const Bytes payload = text("OPERATIONCOMPLETE");
    ASSERT_EQ(msg->set_data(msg.get(), payload.data(), "before", 17), 0);
    const Bytes before = frame_bytes(*msg, 0, 255);

    // 243 is the first count over the data area's 242 bytes, and -1 has the low byte 255. The size
    // is judged after the cut to 8 bits, which is why 256 passes as 0 in the cases above.
    for (int count : {243, 255, -1}) {
        SCOPED_TRACE(count);
        // Exactly as many source bytes as the count asks for, so that a copy
        // past the data area would also read past the source.
        const Bytes big = ramp(static_cast<std::size_t>(count) & 0xFF);
        EXPECT_EQ(msg->set_data(msg.get(), big.data(), "after", count), 1);
        EXPECT_EQ(frame_bytes(*msg, 0, 255), before);
        // The refusal must come before the label is stored, not just before the copy.
        EXPECT_STREQ(msg->label, "before");
    }
}

TEST_F(SyncMessage, HeaderAndDataInEitherOrderGiveTheSameFrame) {
    ventorelle::zr5MessagePtr other(createzr5Message());
    ASSERT_NE(other, nullptr);
    const Bytes answer = text("DOWNLOAD_OK");

    msg->set_header(msg.get(), 3, 2, 0);
    msg->set_data(msg.get(), answer.data(), nullptr, 11);
    other->set_data(other.get(), answer.data(), nullptr, 11);
    other->set_header(other.get(), 3, 2, 0);

    EXPECT_EQ(frame_bytes(*msg, 0, 255), frame_bytes(*other, 0, 255));
    // The length bytes stay at the 0 given to set_header although 11 payload bytes were set;
    // set_data does not fill them in.
    EXPECT_EQ(frame_bytes(*msg, 10, 13), (Bytes{3, 2, 0, 0}));
}

TEST_F(SyncMessage, LabelIsHeldApartFromTheFrame) {
    msg->set_data(msg.get(), nullptr, "0123456789ABCDEFGHIJKLMNO", 0); // 25 characters
    // The label is cut to its first 19 characters, 0-9 and A-I, and stays terminated.
    EXPECT_STREQ(msg->label, "0123456789ABCDEFGHI");
    EXPECT_EQ(frame_bytes(*msg, 0, 255), Bytes(256, 0));

    msg->set_data(msg.get(), nullptr, nullptr, 0);
    EXPECT_STREQ(msg->label, "0123456789ABCDEFGHI") << "no label given keeps the old one";
    msg->set_data(msg.get(), nullptr, "tx", 0);
    EXPECT_STREQ(msg->label, "tx");
}

// A full frame with a different value in each decoded field, so that swapped offsets show. The
// 0x42 in the last byte proves that the copy reaches the end.
Bytes received_frame() {
    Bytes f(256, 0);
    const Bytes head = {0x9F, 0x02, 0x00, 0x12, 0xD6, 0x87, 0x7A,
                        0x52, 0x35, 0x21, 0xFE, 0x06, 0x01, 0x02};
    std::copy(head.begin(), head.end(), f.begin());
    f[255] = 0x42;
    return f;
}

TEST_F(SyncMessage, DecodesAWholeFrame) {
    const Bytes in = received_frame();
    ASSERT_EQ(msg->get_data_from_wsi(msg.get(), in.data(), in.size()), 0);

    EXPECT_EQ(frame_bytes(*msg, 0, 255), in);
    EXPECT_EQ(msg->frame_tag, 2);
    EXPECT_EQ(msg->serial_number, 1234567U);
    EXPECT_EQ(msg->client_mark, frame::kClientMark);
    EXPECT_EQ(msg->command, 0xFE) << "the command byte is unsigned";
    EXPECT_EQ(msg->sub_state, 6);
    EXPECT_EQ(msg->length, 258);
    EXPECT_EQ(msg->data, msg->frame + 14);
    EXPECT_EQ(msg->data[241], 0x42);
}

TEST_F(SyncMessage, RefusesToDecodeWhatIsNotOneFrame) {
    const Bytes first = received_frame();
    // A good decode comes first, so that the refusals below have contents they could spoil.
    ASSERT_EQ(msg->get_data_from_wsi(msg.get(), first.data(), first.size()), 0);

    // A missing buffer gives -1, while a buffer of the wrong size gives 1.
    EXPECT_EQ(msg->get_data_from_wsi(msg.get(), nullptr, 256), -1);
    // Buffers of exactly the delivered size: reading past them would show
    // under the address sanitizer.
    for (std::size_t received :
         {std::size_t{0}, std::size_t{1}, std::size_t{14}, std::size_t{255}, std::size_t{257}}) {
        SCOPED_TRACE(received);
        // new[] gives a real pointer also for 0 bytes, unlike an empty vector.
        std::unique_ptr<std::uint8_t[]> delivery(new std::uint8_t[received]);
        // 0x11 differs from the first frame's bytes, so even a partial copy would be seen in the
        // comparison after the loop.
        std::fill_n(delivery.get(), received, std::uint8_t{0x11});
        EXPECT_EQ(msg->get_data_from_wsi(msg.get(), delivery.get(), received), 1);
    }
    EXPECT_EQ(frame_bytes(*msg, 0, 255), first);
    EXPECT_EQ(msg->serial_number, 1234567U);
    EXPECT_EQ(msg->length, 258);
}

TEST_F(SyncMessage, NoMessageIsHandledByEveryOperation) {
    const Bytes in = received_frame();
    // Called by name, since without a record there are no pointers to call through. This call has
    // no result to compare; returning at all is the check.
    zr5Message_set_header(nullptr, 1, 0, 0);
    EXPECT_EQ(zr5Message_set_data(nullptr, in.data(), "x", 4), -1);
    EXPECT_EQ(zr5Message_get_data_from_wsi(nullptr, in.data(), in.size()), -1);
    destroyzr5Message(nullptr);
}

} // namespace
