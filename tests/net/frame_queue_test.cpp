/*
 * Feeds a frame queue with message pieces of chosen sizes and checks what each call reports and
 * which frames come out. The table-driven cases cut their pieces from one running byte stream, so
 * a popped frame can be traced back to the offset it was delivered from. The plain tests after
 * them use frames filled with a single value to check order, the limit and clearing.
 */
#include "net/frame/frame_queue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ventorelle::Frame;
using ventorelle::FrameQueue;
using Outcome = FrameQueue::Outcome;

// The table's pieces of 100, 100 and 56 bytes make a whole frame only while this is 256.
constexpr std::size_t kFrame = ventorelle::frame::kSize;

struct Delivery {
    std::size_t count;
    bool message_end;
    Outcome expected;
};

struct DeliveryCase {
    const char *name;
    std::vector<Delivery> deliveries;
    // Where the bytes of the frame that waits afterwards start in what was
    // delivered, or nothing when no frame waits.
    std::optional<std::size_t> frame_from;
};

const DeliveryCase kDeliveryCases[] = {
    {"WholeFrameAtOnce", {{kFrame, true, Outcome::queued}}, 0},
    {"FrameInThreePieces",
     {{100, false, Outcome::partial}, {100, false, Outcome::partial}, {56, true, Outcome::queued}},
     0},
    {"FrameThenEmptyEnd", {{kFrame, false, Outcome::partial}, {0, true, Outcome::queued}}, 0},
    {"PiecesOfOneByte",
     [] {
         // One delivery per byte of the frame; the last is then replaced, because only it ends the
         // message and queues the frame.
         std::vector<Delivery> d(kFrame, {1, false, Outcome::partial});
         d.back() = {1, true, Outcome::queued};
         return d;
     }(),
     0},
    {"ShortMessageDropped", {{kFrame - 1, true, Outcome::wrong_size}}, std::nullopt},
    {"LongMessageDropped", {{kFrame + 1, true, Outcome::wrong_size}}, std::nullopt},
    {"LongMessageInPiecesDropped",
     {{200, false, Outcome::partial}, {100, true, Outcome::wrong_size}},
     std::nullopt},
    {"EmptyMessageDropped", {{0, true, Outcome::wrong_size}}, std::nullopt},
    // A dropped message leaves nothing behind for the next one.
    {"WholeFrameAfterShortOne",
     {{10, true, Outcome::wrong_size}, {kFrame, true, Outcome::queued}},
     10},
    {"WholeFrameAfterLongOne",
     {{kFrame + 5, true, Outcome::wrong_size}, {kFrame, true, Outcome::queued}},
     kFrame + 5},
};

// Names the case in test output instead of its bytes.
void PrintTo(const DeliveryCase &c, std::ostream *os) {
    *os << c.name;
}

// Deliveries cut from one stream of distinct bytes, so that a frame shows
// which delivered bytes it was made of.
class FrameQueueDeliveries : public testing::TestWithParam<DeliveryCase> {
  protected:
    // The i / 256 term keeps the pattern from repeating every 256 bytes: byte_at(0) is 0 but
    // byte_at(256) is 1793 mod 256, which is 1. Without it, a frame taken one frame length too
    // early or late would look right.
    static std::uint8_t byte_at(std::size_t i) {
        return static_cast<std::uint8_t>(i * 7 + i / 256);
    }

    Outcome deliver(std::size_t count, bool message_end) {
        std::vector<std::uint8_t> piece(count);
        for (std::size_t i = 0; i < count; ++i) {
            piece[i] = byte_at(sent_ + i);
        }
        // Advances for dropped messages too, so frame_from counts their bytes: after a dropped
        // message of 10 bytes, the next frame starts at 10.
        sent_ += count;
        return queue_.receive(piece.data(), piece.size(), message_end);
    }

    FrameQueue queue_;
    std::size_t sent_ = 0;
};

TEST_P(FrameQueueDeliveries, GathersWholeFramesOnly) {
    const DeliveryCase &c = GetParam();
    for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
        const Delivery &d = c.deliveries[i];
        EXPECT_EQ(deliver(d.count, d.message_end), d.expected) << "delivery " << i;
    }
    const std::optional<Frame> f = queue_.pop();
    // Has to be an ASSERT: the loop below dereferences frame_from, which is set only if this check
    // held.
    ASSERT_EQ(f.has_value(), c.frame_from.has_value());
    if (f) {
        for (std::size_t i = 0; i < kFrame; ++i) {
            ASSERT_EQ((*f)[i], byte_at(*c.frame_from + i)) << "byte " << i;
        }
    }
    EXPECT_FALSE(queue_.pop().has_value());
}

INSTANTIATE_TEST_SUITE_P(Messages, FrameQueueDeliveries, testing::ValuesIn(kDeliveryCases),
                         [](const testing::TestParamInfo<DeliveryCase> &param) {
                             // GoogleTest builds the test's name from this, so case names must be
                             // unique and free of spaces and punctuation.
                             return std::string(param.param.name);
                         });

Frame numbered(std::uint8_t n) {
    Frame f{};
    f.fill(n);
    return f;
}

TEST(FrameQueue, KeepsAtMost16FramesInOrder) {
    FrameQueue q;
    for (std::uint8_t n = 0; n < FrameQueue::kLimit; ++n) {
        const Frame f = numbered(n);
        ASSERT_EQ(q.receive(f.data(), f.size(), true), Outcome::queued);
    }
    // 99 differs from every number queued above, so this frame can't be mistaken for one of them
    // when it is popped last.
    const Frame extra = numbered(99);
    EXPECT_EQ(q.receive(extra.data(), extra.size(), true), Outcome::full);
    EXPECT_EQ(q.waiting(), FrameQueue::kLimit);

    EXPECT_EQ(q.pop(), numbered(0));
    // Room again for one more, which comes last.
    EXPECT_EQ(q.receive(extra.data(), extra.size(), true), Outcome::queued);
    for (std::uint8_t n = 1; n < FrameQueue::kLimit; ++n) {
        EXPECT_EQ(q.pop(), numbered(n));
    }
    EXPECT_EQ(q.pop(), extra);
    EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(FrameQueue, ClearDropsWaitingFramesAndTheMessageInHand) {
    FrameQueue q;
    const Frame old = numbered(1);
    ASSERT_EQ(q.receive(old.data(), old.size(), true), Outcome::queued);
    // Leaves 100 bytes of an unfinished message in hand. If clear() kept them, the full frame sent
    // afterwards would end a message of 356 bytes and not be queued.
    ASSERT_EQ(q.receive(old.data(), 100, false), Outcome::partial);

    q.clear();
    EXPECT_EQ(q.waiting(), 0u);
    // Filled with another value than the old frame, so the final pop also shows that no old bytes
    // came through.
    const Frame fresh = numbered(2);
    EXPECT_EQ(q.receive(fresh.data(), fresh.size(), true), Outcome::queued);
    EXPECT_EQ(q.pop(), fresh);
}

} // namespace
