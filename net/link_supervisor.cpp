#include "net/link_supervisor.h"

#include <algorithm>

namespace ventorelle {
namespace {

using Observation = LinkObservation;
using std::chrono::microseconds;

// When a row has the tick come next.
enum class Tick {
    unchanged,      // as it was armed
    supervision,    // kSupervisionPeriod
    updating,       // kUpdatingPeriod
    rest_of_window, // what is left of kUpdatingModeLimit, at least 1 us
    soon,           // kConnectDelay: supervision resumes now
};

struct Rule {
    LinkEvent event;
    bool (*holds)(const Observation &);
    LinkDecision then; // its next_tick comes from `tick`
    Tick tick;
};

// What is left of the updating mode's limit; all of it while no download
// has started the clock.
microseconds window_left(const Observation &o) {
    if (!o.updating_since) {
        return kUpdatingModeLimit;
    }
    const auto spent = std::chrono::duration_cast<microseconds>(o.now - *o.updating_since);
    return std::max(microseconds(kUpdatingModeLimit) - spent, microseconds(0));
}

bool always(const Observation &) {
    return true;
}
bool updating(const Observation &o) {
    return o.updating;
}
bool not_updating(const Observation &o) {
    return !o.updating;
}
bool in_hand(const Observation &o) {
    return o.handling_command;
}
bool in_hand_updating(const Observation &o) {
    return o.handling_command && o.updating;
}
bool update_ended(const Observation &o) {
    return o.updating && o.update_ended;
}
bool window_over(const Observation &o) {
    return o.updating && window_left(o) == microseconds(0);
}
bool download_left_updating(const Observation &o) {
    return o.updating && o.download_request;
}
// A new connection would replace the messages that a command in hand uses.
bool may_connect(const Observation &o) {
    return o.identified && o.has_record && !o.handling_command && !o.attempt_under_way &&
           !o.connected;
}
bool device_gone_link_up(const Observation &o) {
    return !o.identified && o.connected;
}
bool tick_unarmed(const Observation &o) {
    return !o.updating && !o.tick_armed;
}
bool tick_longer_than_supervision(const Observation &o) {
    return !o.updating && o.tick_period > kSupervisionPeriod;
}

constexpr LinkDecision kNothing{};
constexpr LinkDecision kCheckAtInit{.check_device = LinkEvent::context_checked,
                                    .name_known_device = true};
constexpr LinkDecision kCheckAtTick{.check_device = LinkEvent::tick_checked};
constexpr LinkDecision kConnectAtInit{.notes = {"Trying to connect to Ventorelle server...\n"},
                                      .connect_in = kConnectDelay};
constexpr LinkDecision kConnectAtTick{
    .notes = {"Trying to connect Ventorelle client to server...\n"}, .connect_in = kConnectDelay};
constexpr LinkDecision kConnectAtCreate{
    .notes = {"Ventorelle server detected. Trying to connect ...\n"}, .connect_in = kConnectDelay};
constexpr LinkDecision kDeviceGone{.notes = {"zr5 not found. Retrying to connect...\n",
                                             "Disconnecting Ventorelle client from server...\n"},
                                   .end_context = true};
constexpr LinkDecision kEndUpdating{.end_updating = true};
constexpr LinkDecision kNoUpdateRequest{
    .notes = {"No update request after the download: supervision resumes\n"},
    .end_updating = true,
    .check_device = LinkEvent::tick_checked};
constexpr LinkDecision kLinkLostUpdating{
    .notes = {"Link lost during a firmware update: supervision resumes\n"}, .end_updating = true};
constexpr LinkDecision kStartUpdatingClock{.start_updating_clock = true};

// The rules, in order: for an event the first row whose condition holds
// decides; no row, nothing to do.
//
// - The tick's timer lives on the context's placeholder, armed once per
//   context and not while updating.
// - Protocol init names the device it finds in any case, a tick only a newly
//   identified one; the tick that follows comes after the library has bound
//   the placeholder to this protocol (an identity read that fails here takes
//   seconds, and a tick falling due before the binding would be lost).
// - A command in hand (a download, a device tool run) services the context
//   meanwhile: its tick neither reads the identity nor drops the link under
//   it, and the command's end re-arms the tick as needed.
// - The tick that ends the updating mode returns to 1 s at once, not after
//   another 600 s of no supervision; a mode without an update request ends
//   kUpdatingModeLimit after its download.
// - A link lost while updating takes with it the server that would send the
//   update request: the mode ends and the next tick reconnects.
// - After a command: an update just ended brings the tick forward, a
//   download leaves the mode on for at most kUpdatingModeLimit, and outside
//   the mode a tick armed for longer goes back to 1 s.
// clang-format off
constexpr std::array kRules{
    //   event                       when                          then                 next tick
    Rule{LinkEvent::timer_offered,   tick_unarmed,                 kNothing,            Tick::supervision},
    Rule{LinkEvent::context_ready,   not_updating,                 kCheckAtInit,        Tick::supervision},
    Rule{LinkEvent::context_ready,   may_connect,                  kConnectAtInit,      Tick::supervision},
    Rule{LinkEvent::context_ready,   always,                       kNothing,            Tick::supervision},
    Rule{LinkEvent::context_checked, may_connect,                  kConnectAtInit,      Tick::unchanged},
    Rule{LinkEvent::tick,            in_hand_updating,             kNothing,            Tick::updating},
    Rule{LinkEvent::tick,            in_hand,                      kNothing,            Tick::supervision},
    Rule{LinkEvent::tick,            update_ended,                 kEndUpdating,        Tick::supervision},
    Rule{LinkEvent::tick,            window_over,                  kNoUpdateRequest,    Tick::supervision},
    Rule{LinkEvent::tick,            updating,                     kNothing,            Tick::rest_of_window},
    Rule{LinkEvent::tick,            always,                       kCheckAtTick,        Tick::supervision},
    Rule{LinkEvent::tick_checked,    may_connect,                  kConnectAtTick,      Tick::unchanged},
    Rule{LinkEvent::tick_checked,    device_gone_link_up,          kDeviceGone,           Tick::unchanged},
    Rule{LinkEvent::link_created,    may_connect,                  kConnectAtCreate,    Tick::unchanged},
    Rule{LinkEvent::link_lost,       in_hand_updating,             kLinkLostUpdating,   Tick::unchanged},
    Rule{LinkEvent::link_lost,       updating,                     kLinkLostUpdating,   Tick::supervision},
    Rule{LinkEvent::command_done,    update_ended,                 kNothing,            Tick::soon},
    Rule{LinkEvent::command_done,    download_left_updating,       kStartUpdatingClock, Tick::updating},
    Rule{LinkEvent::command_done,    tick_longer_than_supervision, kNothing,            Tick::supervision},
};
// clang-format on

std::optional<microseconds> next_tick(Tick tick, const Observation &o) {
    switch (tick) {
    case Tick::unchanged:
        break;
    case Tick::supervision:
        return kSupervisionPeriod;
    case Tick::updating:
        return kUpdatingPeriod;
    case Tick::rest_of_window:
        return std::max(window_left(o), microseconds(1));
    case Tick::soon:
        return kConnectDelay;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::size_t> deciding_rule(const LinkObservation &o) {
    for (std::size_t i = 0; i < kRules.size(); ++i) {
        if (kRules[i].event == o.event && kRules[i].holds(o)) {
            return i;
        }
    }
    return std::nullopt;
}

std::size_t link_rule_count() {
    return kRules.size();
}

LinkDecision decide(const LinkObservation &o) {
    const std::optional<std::size_t> rule = deciding_rule(o);
    if (!rule) {
        return {};
    }
    LinkDecision d = kRules[*rule].then;
    d.next_tick = next_tick(kRules[*rule].tick, o);
    return d;
}

} // namespace ventorelle
