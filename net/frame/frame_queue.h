// The frames of the sync link between their arrival and their handling. A
// message may reach the receive callback in several deliveries; it is
// gathered here and queued only when whole and exactly one frame long, and
// frames wait here until the service loop hands them to the command
// handling, one at a time.
#pragma once

#include "net/frame/frame_layout.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace ventorelle {

using Frame = std::array<std::uint8_t, frame::kSize>;

class FrameQueue {
  public:
    // Frames that may wait for the command handling; a server that sends
    // more while one command is in hand loses the excess.
    static constexpr std::size_t kLimit = 16;

    enum class Outcome {
        partial,    // the message goes on
        queued,     // a whole frame waits
        wrong_size, // the message was not one frame long: dropped
        full,       // kLimit frames were waiting: dropped
    };

    // One delivery of `count` bytes, copied as far as a frame goes when
    // `bytes` is given; `message_end` when the library says the message is
    // complete.
    Outcome receive(const void *bytes, std::size_t count, bool message_end);

    // The oldest waiting frame, taken off the queue.
    std::optional<Frame> pop();
    std::size_t waiting() const { return frames_.size(); }

    // A new connection: its messages start afresh.
    void clear();

  private:
    Frame message_{};
    std::size_t total_ = 0; // bytes of the message so far, beyond a frame too
    std::deque<Frame> frames_;
};

} // namespace ventorelle
