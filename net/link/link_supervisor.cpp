#include "net/link/link_supervisor.h"

#include "state/retry_backoff.h"

#include <algorithm>
#include <cctype>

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
    // kSupervisionPeriod, or the end of a hold that ends sooner: the attempt
    // comes when its drawn pause ends, not at the next whole second of a
    // tick that agents started together share.
    to_hold_end,
};

// How long a row holds off the next attempt.
enum class Wait {
    none,
    backoff,  // a draw below the back-off's bound for the failures so far
    as_asked, // the server's wait, bounded, and a drawn share of it on top
    spread,   // a draw below the lost link's spread, or the back-off's bound if longer
};

struct Rule {
    LinkEvent event;
    bool (*holds)(const Observation &);
    LinkDecision then; // its next_tick comes from `tick`, its hold_off from `wait`
    Tick tick;
    Wait wait = Wait::none;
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
bool held(const Observation &o) {
    return o.hold_until && o.now < *o.hold_until;
}
// A new connection would replace the messages that a command in hand uses.
bool free_to_connect(const Observation &o) {
    return o.identified && o.has_record && !o.handling_command && !o.attempt_under_way &&
           !o.connected;
}
bool may_connect(const Observation &o) {
    return free_to_connect(o) && !held(o);
}
// The context may be ended and made afresh: a device to link, and nothing
// under way that a new context would cut short.
bool context_replaceable(const Observation &o) {
    return o.identified && o.has_record && !o.handling_command && !o.updating &&
           !o.attempt_under_way && !o.connected;
}
// Attempts of this context have failed for kContextStaleAfter: its view of
// the network may be stale (routes that went away with an interface and
// came back unnoticed).
bool context_stale(const Observation &o) {
    return context_replaceable(o) && o.failing_since &&
           o.now - *o.failing_since >= kContextStaleAfter;
}
// The library refused an attempt without making a connection: a new
// context reads the routes afresh. It costs the server nothing, so there is
// no reason to wait kContextStaleAfter first.
bool context_refused(const Observation &o) {
    return context_replaceable(o) && o.attempt_refused;
}
// The library takes the client certificate at the context's creation: a
// renewed pair needs a new context before the next attempt. Never while a
// link stands: it stays up with the pair it was made with.
bool identity_renewed(const Observation &o) {
    return context_replaceable(o) && o.identity_renewed;
}
bool back_off_pending(const Observation &o) {
    return o.failed_attempts > 0 || o.hold_until;
}
bool link_proven(const Observation &o) {
    return o.connected && o.linked_since && o.now - *o.linked_since >= kLinkProvenAfter &&
           back_off_pending(o);
}
// The lost link did not stand long enough to show that the server keeps
// links: a server that accepts and drops every one must see attempts thin
// out as it would if it refused them.
bool lost_unproven(const Observation &o) {
    return !o.stood_for || *o.stood_for < kLinkProvenAfter;
}
bool device_gone_backing_off(const Observation &o) {
    return !o.identified && back_off_pending(o);
}
bool server_asked_to_wait(const Observation &o) {
    return o.server_wait.has_value();
}
bool in_hand_updating_asked_to_wait(const Observation &o) {
    return in_hand_updating(o) && server_asked_to_wait(o);
}
bool updating_asked_to_wait(const Observation &o) {
    return updating(o) && server_asked_to_wait(o);
}
bool device_gone_link_up(const Observation &o) {
    return !o.identified && o.connected;
}
// The machine slept or the agent was frozen (a tick late by the boot
// clock, or the system's word): a back-off drawn before says nothing about
// the network now.
bool woke(const Observation &o) {
    return o.system_woke || o.tick_late > kWakeLateness;
}
// After a wake or a network change the link that stands may be dead
// without a word (a NAT mapping expired, the server forgot it): it is
// proved at once rather than after the idle ping's 45 s.
bool link_in_doubt(const Observation &o) {
    return (woke(o) || o.network_changed) && o.identified && o.connected && !o.proving &&
           !o.handling_command;
}
bool woke_free_to_connect(const Observation &o) {
    return woke(o) && free_to_connect(o);
}
bool woke_backing_off(const Observation &o) {
    return woke(o) && back_off_pending(o);
}
bool proof_failed_free_to_connect(const Observation &o) {
    return o.proving && free_to_connect(o);
}
bool proof_failed_or_woke(const Observation &o) {
    return o.proving || woke(o);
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
                                   .end_context = true,
                                   .forget_failures = true};
constexpr LinkDecision kRebuildContext{
    .notes = {"No connection attempt has succeeded for 30 s: the network context is made afresh\n"},
    .end_context = true};
constexpr LinkDecision kRebuildRefusedContext{
    .notes = {"The network library refused the connection attempt: the network context is made "
              "afresh\n"},
    .end_context = true};
constexpr LinkDecision kRebuildForIdentity{
    .notes = {"The client certificate was renewed: the network context is made afresh to present "
              "it\n"},
    .end_context = true};
constexpr LinkDecision kForgetFailures{.forget_failures = true};
constexpr LinkDecision kCountFailure{.counts_as_failure = true};
constexpr LinkDecision kProveLink{
    .notes = {"The machine woke or the network changed: the link is proved with a ping\n"},
    .forget_failures = true,
    .prove_link = true};
constexpr LinkDecision kConnectAfterWake{
    .notes = {"The machine woke: the back-off starts afresh\n",
              "Trying to connect Ventorelle client to server...\n"},
    .connect_in = kConnectDelay,
    .forget_failures = true};
constexpr LinkDecision kReconnectAfterProof{
    .notes = {"No answer to the ping: connecting again at once\n"},
    .connect_in = kConnectDelay,
    .forget_failures = true};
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
//   update request: the mode ends and the agent reconnects after a lost
//   link's draw, unless the server asked for a wait.
// - After a command: an update just ended brings the tick forward, a
//   download leaves the mode on for at most kUpdatingModeLimit, and outside
//   the mode a tick armed for longer goes back to 1 s.
// - Attempts back off with full jitter: after each failure the next waits a
//   random time below a bound that doubles from 1 s to 60 s, so that a fleet
//   neither hammers a server that is down nor returns to it all at once. A
//   link that stood kLinkProvenAfter, or a device gone, starts the back-off
//   afresh.
// - A lost link is tried again after a draw below kLostLinkSpread
//   (kRestartSpread after a close 1012), or below the back-off's bound when
//   that is longer: the fleet whose links went together comes back spread
//   out. A link lost before it stood kLinkProvenAfter counts as a failed
//   attempt, one that stood that long starts the back-off afresh. A server
//   that asks for a wait (close 1013, 503 with Retry-After) gets it, at most
//   kLongestServerWait, with a drawn share of up to half of it on top.
//   A tick comes early when a hold ends within its second, so that the
//   attempt is made at the drawn time.
// - A context whose attempts keep failing, or whose library refused one
//   outright, is made afresh before the next attempt, keeping the back-off;
//   so is one made with a client certificate that has since been renewed.
// - A wake (a tick kWakeLateness late by the boot clock, or the system's
//   word) or a network change puts the link that stands in doubt: it is
//   pinged at once and hung up on without a pong within kProofLimit; a link
//   lost while proved, or lost across a wake, is tried again at once with
//   the back-off started afresh (no pause drawn). A link that is down at a
//   wake is tried at once as well; a network change alone leaves a link
//   that is down to its back-off.
// clang-format off
constexpr std::array kRules{
    //   event                       when                            then                    next tick             wait
    Rule{LinkEvent::timer_offered,   tick_unarmed,                   kNothing,               Tick::supervision},
    Rule{LinkEvent::context_ready,   not_updating,                   kCheckAtInit,           Tick::supervision},
    Rule{LinkEvent::context_ready,   may_connect,                    kConnectAtInit,         Tick::supervision},
    Rule{LinkEvent::context_ready,   always,                         kNothing,               Tick::supervision},
    Rule{LinkEvent::context_checked, may_connect,                    kConnectAtInit,         Tick::unchanged},
    Rule{LinkEvent::tick,            in_hand_updating,               kNothing,               Tick::updating},
    Rule{LinkEvent::tick,            in_hand,                        kNothing,               Tick::supervision},
    Rule{LinkEvent::tick,            update_ended,                   kEndUpdating,           Tick::supervision},
    Rule{LinkEvent::tick,            window_over,                    kNoUpdateRequest,       Tick::supervision},
    Rule{LinkEvent::tick,            updating,                       kNothing,               Tick::rest_of_window},
    Rule{LinkEvent::tick,            always,                         kCheckAtTick,           Tick::to_hold_end},
    Rule{LinkEvent::tick_checked,    identity_renewed,               kRebuildForIdentity,    Tick::unchanged},
    Rule{LinkEvent::tick_checked,    context_refused,                kRebuildRefusedContext, Tick::unchanged},
    Rule{LinkEvent::tick_checked,    context_stale,                  kRebuildContext,        Tick::unchanged},
    Rule{LinkEvent::tick_checked,    woke_free_to_connect,           kConnectAfterWake,      Tick::unchanged},
    Rule{LinkEvent::tick_checked,    may_connect,                    kConnectAtTick,         Tick::unchanged},
    Rule{LinkEvent::tick_checked,    device_gone_link_up,            kDeviceGone,            Tick::unchanged},
    Rule{LinkEvent::tick_checked,    link_in_doubt,                  kProveLink,             Tick::unchanged},
    Rule{LinkEvent::tick_checked,    link_proven,                    kForgetFailures,        Tick::unchanged},
    Rule{LinkEvent::tick_checked,    woke_backing_off,               kForgetFailures,        Tick::unchanged},
    Rule{LinkEvent::tick_checked,    device_gone_backing_off,        kForgetFailures,        Tick::unchanged},
    Rule{LinkEvent::link_created,    may_connect,                    kConnectAtCreate,       Tick::unchanged},
    Rule{LinkEvent::link_lost,       in_hand_updating_asked_to_wait, kLinkLostUpdating,      Tick::unchanged,      Wait::as_asked},
    Rule{LinkEvent::link_lost,       updating_asked_to_wait,         kLinkLostUpdating,      Tick::supervision,    Wait::as_asked},
    Rule{LinkEvent::link_lost,       in_hand_updating,               kLinkLostUpdating,      Tick::unchanged,      Wait::spread},
    Rule{LinkEvent::link_lost,       updating,                       kLinkLostUpdating,      Tick::supervision,    Wait::spread},
    Rule{LinkEvent::link_lost,       proof_failed_free_to_connect,   kReconnectAfterProof,   Tick::unchanged},
    Rule{LinkEvent::link_lost,       server_asked_to_wait,           kNothing,               Tick::unchanged,      Wait::as_asked},
    Rule{LinkEvent::link_lost,       proof_failed_or_woke,           kForgetFailures,        Tick::unchanged},
    Rule{LinkEvent::link_lost,       lost_unproven,                  kCountFailure,          Tick::unchanged,      Wait::spread},
    Rule{LinkEvent::link_lost,       always,                         kForgetFailures,        Tick::unchanged,      Wait::spread},
    Rule{LinkEvent::attempt_failed,  server_asked_to_wait,           kNothing,               Tick::unchanged,      Wait::as_asked},
    Rule{LinkEvent::attempt_failed,  always,                         kNothing,               Tick::unchanged,      Wait::backoff},
    Rule{LinkEvent::command_done,    update_ended,                   kNothing,               Tick::soon},
    Rule{LinkEvent::command_done,    download_left_updating,         kStartUpdatingClock,    Tick::updating},
    Rule{LinkEvent::command_done,    tick_longer_than_supervision,   kNothing,               Tick::supervision},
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
    case Tick::to_hold_end:
        if (o.hold_until && *o.hold_until > o.now && *o.hold_until - o.now < kSupervisionPeriod) {
            return std::max(std::chrono::duration_cast<microseconds>(*o.hold_until - o.now),
                            microseconds(1));
        }
        return kSupervisionPeriod;
    }
    return std::nullopt;
}

// A uniform draw below `bound`: full jitter.
microseconds drawn_below(microseconds bound, const Observation &o) {
    const double draw = std::clamp(o.jitter, 0.0, 1.0);
    return microseconds(static_cast<microseconds::rep>(draw * static_cast<double>(bound.count())));
}

// `failures`: the failed attempts once the deciding row has counted or
// forgotten its own.
std::optional<microseconds> hold_off(Wait wait, const Observation &o, int failures) {
    const microseconds backoff = RetryBackoff::bound(failures);
    switch (wait) {
    case Wait::none:
        break;
    case Wait::backoff:
        return drawn_below(backoff, o);
    case Wait::as_asked: {
        // The share keeps a fleet told the same wait from coming back in
        // the same second; the whole is at most 1.5 kLongestServerWait.
        const microseconds asked =
            std::min(o.server_wait.value_or(std::chrono::seconds(0)), kLongestServerWait);
        return asked + drawn_below(asked / 2, o);
    }
    case Wait::spread: {
        const microseconds spread =
            o.close_code == kServiceRestart ? kRestartSpread : kLostLinkSpread;
        return drawn_below(std::max(spread, backoff), o);
    }
    }
    return std::nullopt;
}

// The number that `text` starts with, saturated well above any wait asked.
std::optional<std::chrono::seconds> leading_seconds(std::string_view text) {
    constexpr long kSaturated = 1'000'000;
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text.front())) == 0) {
        return std::nullopt;
    }
    long value = 0;
    for (const char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            break;
        }
        value = std::min(value * 10 + (c - '0'), kSaturated);
    }
    return std::chrono::seconds(value);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

std::optional<std::chrono::seconds> wait_asked_by_close(unsigned code, std::string_view reason) {
    constexpr unsigned kTryAgainLater = 1013;
    if (code != kTryAgainLater) {
        return std::nullopt;
    }
    const auto digit = std::find_if(reason.begin(), reason.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    const auto asked =
        leading_seconds(reason.substr(static_cast<std::size_t>(digit - reason.begin())));
    return asked.value_or(RetryBackoff::kLongest);
}

std::optional<std::chrono::seconds>
wait_asked_by_answer(unsigned status, std::optional<std::string_view> retry_after) {
    constexpr unsigned kUnavailable = 503;
    if (status != kUnavailable || !retry_after) {
        return std::nullopt;
    }
    const std::string_view value = trimmed(*retry_after);
    // Only a plain number of seconds is taken as such; a date asks for the
    // longest pause.
    const bool seconds = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    return seconds ? leading_seconds(value) : RetryBackoff::kLongest;
}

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
    const int failures = d.forget_failures     ? 0
                         : d.counts_as_failure ? o.failed_attempts + 1
                                               : o.failed_attempts;
    d.hold_off = hold_off(kRules[*rule].wait, o, failures);
    return d;
}

} // namespace ventorelle
