#include "net/link/link_record.h"

#include "net/context/cert_dates.h"
#include "state/record_text.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib> // arc4random_buf on macOS
#include <utility>

#if !defined(__APPLE__)
#include <sys/random.h>
#endif

namespace ventorelle {
namespace {

// The system's random source; std::random_device is left to the library's
// choice of source, which may be a fixed sequence on some platforms.
std::mt19937_64 seeded_from_entropy() {
    std::array<std::uint32_t, 8> words{};
#if defined(__APPLE__)
    arc4random_buf(words.data(), sizeof words);
#else
    auto *at = reinterpret_cast<unsigned char *>(words.data());
    std::size_t left = sizeof words;
    while (left > 0) {
        const ssize_t n = ::getrandom(at, left, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // No getrandom (an old kernel): the library's source.
            std::random_device entropy;
            for (std::uint32_t &w : words) {
                w ^= entropy();
            }
            break;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
#endif
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937_64(seed);
}

} // namespace

LinkRecord::LinkRecord(LinkServer server)
    : server_(std::move(server)), random_(seeded_from_entropy()) {}

LinkState LinkRecord::state() const {
    return {.phase = phase_,
            .since = since_,
            .cause = cause_,
            .tick_armed = tick_period_ > std::chrono::microseconds(0)};
}

void LinkRecord::add_listener(Listener listener) {
    listeners_.push_back(std::move(listener));
}

template <typename Change> void LinkRecord::change(Change &&apply) {
    const LinkState before = state();
    apply();
    const LinkState now = state();
    if (now == before) {
        return;
    }
    for (const Listener &l : listeners_) {
        l(before, now);
    }
}

void LinkRecord::note_down(std::string cause) {
    if (state().stands() || !since_) {
        since_ = std::chrono::system_clock::now();
    }
    // The first reading of the clock stays while the cause does.
    if (!same_but_for_the_clock(cause_, cause)) {
        cause_ = without_line_end(cause);
    }
}

void LinkRecord::link_ended() {
    if (linked_since_) {
        stood_for_ = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - *linked_since_);
    }
    linked_since_.reset();
}

void LinkRecord::attempt_scheduled() {
    change([&] {
        if (phase_ == LinkPhase::idle) {
            phase_ = LinkPhase::attempting;
        }
    });
}

void LinkRecord::attempt_failed(std::string cause) {
    change([&] {
        if (state().stands()) {
            return;
        }
        note_down(std::move(cause));
        if (phase_ == LinkPhase::attempting) {
            phase_ = LinkPhase::idle;
        }
    });
}

void LinkRecord::attempt_abandoned() {
    change([&] {
        if (phase_ == LinkPhase::attempting) {
            phase_ = LinkPhase::idle;
        }
    });
}

void LinkRecord::came_up() {
    change([&] {
        if (!state().stands()) {
            since_ = std::chrono::system_clock::now();
        }
        phase_ = LinkPhase::up;
        cause_.clear();
        linked_since_ = std::chrono::steady_clock::now();
        stood_for_.reset();
    });
}

void LinkRecord::went_down(std::string cause) {
    change([&] {
        if (!state().stands()) {
            return;
        }
        note_down(std::move(cause));
        phase_ = LinkPhase::idle;
        link_ended();
    });
}

void LinkRecord::marked_down() {
    change([&] {
        if (phase_ == LinkPhase::up) {
            phase_ = LinkPhase::dropping;
        } else if (phase_ == LinkPhase::attempting) {
            phase_ = LinkPhase::idle;
        }
    });
}

void LinkRecord::tick_armed(std::chrono::microseconds period) {
    change([&] { tick_period_ = period; });
}

void LinkRecord::context_ended(std::string cause) {
    change([&] {
        if (state().stands()) {
            note_down(std::move(cause));
        }
        phase_ = LinkPhase::idle;
        link_ended();
        tick_period_ = std::chrono::microseconds(0);
        supervision = LinkSupervision{};
    });
}

double LinkRecord::draw() {
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

} // namespace ventorelle
