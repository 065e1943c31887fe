// The sync link's receive path with the library's calls replaced: binary
// messages and valid text become frames as before; a text message that is
// not UTF-8 never becomes a frame, wherever in the message the bad byte is,
// nor does anything after it on that connection, which is closed with 1007.
#include "net/link/link_calls.h"
#include "net/link/sync_exchange.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ventorelle::test {
namespace {

struct Delivery {
    std::string bytes;
    bool final_fragment;
    bool binary;
};

// What the replaced library calls see and answer, and the close codes set.
struct FakeLink {
    const Delivery *current = nullptr;
    std::vector<int> close_codes;
    int writable_requests = 0;
    std::vector<std::pair<lws_write_protocol, std::size_t>> writes; // what was written, how long
};
FakeLink fake;

int is_final(lws *) {
    return fake.current->final_fragment ? 1 : 0;
}
std::size_t remaining(lws *) {
    return 0;
}
int writable(lws *) {
    ++fake.writable_requests;
    return 0;
}
int write(lws *, unsigned char *, std::size_t len, lws_write_protocol protocol) {
    fake.writes.emplace_back(protocol, len);
    return static_cast<int>(len);
}
int is_binary(lws *) {
    return fake.current->binary ? 1 : 0;
}
void close_reason(lws *, lws_close_status status, unsigned char *, std::size_t) {
    fake.close_codes.push_back(status);
}

std::string frame_of(char fill) {
    return std::string(frame::kSize, fill);
}

struct ReceiveCase {
    const char *name;
    std::vector<Delivery> deliveries;
    std::size_t frames;
    friend void PrintTo(const ReceiveCase &c, std::ostream *os) { *os << c.name; }
};

class SyncReceive : public testing::TestWithParam<ReceiveCase> {
  protected:
    void SetUp() override {
        fake = FakeLink{};
        LinkCalls calls = kLibraryLinkCalls;
        calls.is_final_fragment = is_final;
        calls.remaining_payload = remaining;
        calls.request_writable = writable;
        calls.write = write;
        calls.is_binary = is_binary;
        calls.close_reason = close_reason;
        set_link_calls(calls);
        ASSERT_TRUE(open_exchange(exchange_, wsi()));
        ASSERT_EQ(write_pending(exchange_, wsi()), 0); // the hello is out
        fake.writable_requests = 0;
        fake.writes.clear();
    }
    void TearDown() override { set_link_calls(kLibraryLinkCalls); }
    static lws *wsi() {
        static char stand_in;
        return reinterpret_cast<lws *>(&stand_in);
    }
    SyncExchange exchange_;
};

TEST_P(SyncReceive, BadTextIsNeverAFrame) {
    const ReceiveCase &c = GetParam();
    for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
        fake.current = &c.deliveries[i];
        // Never failed from the receive callback: the library's receive
        // buffer would be left full for the close answer to overrun.
        EXPECT_EQ(take_delivery(exchange_, wsi(), c.deliveries[i].bytes.data(),
                                c.deliveries[i].bytes.size()),
                  0);
    }
    std::size_t frames = 0;
    while (next_frame(exchange_)) {
        ++frames;
    }
    EXPECT_EQ(frames, c.frames);
    // A connection with a bad text is failed once, with 1007, from the
    // writeable callback it asked for; any other goes on.
    const bool failed = c.frames == 0;
    EXPECT_EQ(fake.close_codes,
              failed ? std::vector<int>{LWS_CLOSE_STATUS_INVALID_PAYLOAD} : std::vector<int>{});
    EXPECT_EQ(fake.writable_requests, failed ? 1 : 0);
    EXPECT_EQ(write_pending(exchange_, wsi()), failed ? -1 : 0);
}

const std::string kHalf(frame::kSize / 2, 'a');
// Half a frame that ends on the first byte of a two-byte character.
const std::string kHalfCut = std::string(frame::kSize / 2 - 1, 'a') + "\xC3";
const std::string kHalfRest = "\xA9" + std::string(frame::kSize / 2 - 1, 'a');

INSTANTIATE_TEST_SUITE_P(
    Messages, SyncReceive,
    testing::Values(ReceiveCase{"binary_frame", {{frame_of('\xFF'), true, true}}, 1},
                    ReceiveCase{"valid_text_frame", {{frame_of('v'), true, false}}, 1},
                    ReceiveCase{"text_with_invalid_byte", {{frame_of('\xFF'), true, false}}, 0},
                    ReceiveCase{"bad_byte_in_the_last_fragment",
                                {{kHalf, false, false}, {"\xFF" + kHalf.substr(1), true, false}},
                                0},
                    ReceiveCase{"character_split_between_fragments",
                                {{kHalfCut, false, false}, {kHalfRest, true, false}},
                                1},
                    ReceiveCase{"text_ends_in_mid_character",
                                {{kHalf, false, false}, {kHalfCut, true, false}},
                                0},
                    // Once a text has failed, the rest of the connection's
                    // messages are dropped until it is gone, valid or not.
                    ReceiveCase{"frames_after_the_failure_are_dropped",
                                {{frame_of('\xFF'), true, false}, {frame_of('\x01'), true, true}},
                                0},
                    // A finished text leaves no state behind for the binary
                    // message after it.
                    ReceiveCase{"binary_after_a_finished_text",
                                {{kHalfCut + "\xA9", true, false}, {frame_of('\x80'), true, true}},
                                1}),
    [](const testing::TestParamInfo<ReceiveCase> &p) { return std::string(p.param.name); });

// The ping that proves a link after a wake goes out before a reply that
// waits, one write per writable callback; the reply follows at the next.
// A connection gone takes its ping with it.
using SyncPing = SyncReceive;

TEST_F(SyncPing, GoesBeforeAWaitingReplyOneWriteAtATime) {
    exchange_.send_pending = true; // a reply waits
    request_ping(exchange_);
    EXPECT_EQ(fake.writable_requests, 1);
    ASSERT_EQ(write_pending(exchange_, wsi()), 0);
    ASSERT_EQ(fake.writes.size(), 1u);
    EXPECT_EQ(fake.writes[0], std::make_pair(LWS_WRITE_PING, std::size_t{0}));
    EXPECT_EQ(fake.writable_requests, 2) << "the waiting reply asks for its own turn";
    ASSERT_EQ(write_pending(exchange_, wsi()), 0);
    ASSERT_EQ(fake.writes.size(), 2u);
    EXPECT_EQ(fake.writes[1], std::make_pair(LWS_WRITE_BINARY, frame::kSize));
    ASSERT_EQ(write_pending(exchange_, wsi()), 0);
    EXPECT_EQ(fake.writes.size(), 2u);
}

TEST_F(SyncPing, IsDroppedWithItsConnection) {
    request_ping(exchange_);
    close_exchange(exchange_, wsi());
    ASSERT_EQ(write_pending(exchange_, wsi()), 0);
    EXPECT_TRUE(fake.writes.empty());
    request_ping(exchange_); // no connection: nothing to prove
    EXPECT_EQ(fake.writable_requests, 1);
}

} // namespace
} // namespace ventorelle::test
