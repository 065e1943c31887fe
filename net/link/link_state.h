// What the sync link's record shows to those who publish it: whether the link
// stands, since when and why it is down, and whether the supervision tick is
// armed. Plain data, compared before and after each change of the record.
#pragma once

#include "state/agent_status.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ventorelle {

// The server the link connects to.
struct LinkServer {
    std::string host{};
    int port = 0;

    bool operator==(const LinkServer &) const = default;
};

enum class LinkPhase : std::uint8_t {
    idle,       // no attempt scheduled or under way: the link is down
    attempting, // an attempt is scheduled or under way
    up,         // the link is established
    // The link still stands but is marked down: the context that carries it
    // is ending (the device went away), and the link ends with it.
    dropping,
};

struct LinkState {
    LinkPhase phase = LinkPhase::idle;
    // When the link came up or went down; while it never stood, when the
    // first attempt failed.
    std::optional<WallTime> since{};
    // Why the link is down, or the last attempt failed, in words; empty
    // while it stands.
    std::string cause{};
    bool tick_armed = false; // the context's supervision tick is armed

    bool connected() const { return phase == LinkPhase::up; }
    // An attempt is scheduled or under way, or made the link that stands.
    bool attempt_under_way() const {
        return phase == LinkPhase::attempting || phase == LinkPhase::up;
    }
    // The link stands, marked down for its context's end or not.
    bool stands() const { return phase == LinkPhase::up || phase == LinkPhase::dropping; }

    bool operator==(const LinkState &) const = default;
};

} // namespace ventorelle
