#include "net/frame/frame_queue.h"

#include <libwebsockets.h>

#include <algorithm>
#include <cstring>

namespace ventorelle {

FrameQueue::Outcome FrameQueue::receive(const void *bytes, std::size_t count, bool message_end) {
    if (total_ < message_.size() && bytes != nullptr) {
        const std::size_t take = std::min(count, message_.size() - total_);
        std::memcpy(message_.data() + total_, bytes, take);
    }
    total_ += count;
    if (!message_end) {
        return Outcome::partial;
    }
    const std::size_t total = total_;
    total_ = 0;
    if (total != message_.size()) {
        lwsl_err("Dropped a message of %zu bytes: a frame has %zu\n", total, message_.size());
        return Outcome::wrong_size;
    }
    if (frames_.size() >= kLimit) {
        lwsl_err("Dropped a frame: %zu are already waiting\n", frames_.size());
        return Outcome::full;
    }
    frames_.push_back(message_);
    return Outcome::queued;
}

std::optional<Frame> FrameQueue::pop() {
    if (frames_.empty()) {
        return std::nullopt;
    }
    const Frame f = frames_.front();
    frames_.pop_front();
    return f;
}

void FrameQueue::clear() {
    total_ = 0;
    frames_.clear();
}

} // namespace ventorelle
