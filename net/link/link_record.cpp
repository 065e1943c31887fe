#include "net/link/link_record.h"

#include "net/context/cert_dates.h"
#include "state/record_text.h"

#include <utility>

namespace ventorelle {
namespace {

std::mt19937_64 seeded_from_entropy() {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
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
    });
}

void LinkRecord::went_down(std::string cause) {
    change([&] {
        if (!state().stands()) {
            return;
        }
        note_down(std::move(cause));
        phase_ = LinkPhase::idle;
        linked_since_.reset();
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
        linked_since_.reset();
        tick_period_ = std::chrono::microseconds(0);
        supervision = LinkSupervision{};
    });
}

double LinkRecord::draw() {
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

} // namespace ventorelle
