// The sync link's decisions: when to look at the device, when to connect,
// when to drop the link and end the context, when updating mode ends, and
// when the supervision tick comes next. Pure: the sync client observes,
// asks decide(), and carries out what it returns. The rules are one ordered
// table in link_supervisor.cpp.
#pragma once

#include "net/context/connect_delay.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ventorelle {

inline constexpr std::chrono::seconds kSupervisionPeriod{1};
// The tick's period while a firmware download or update is under way.
inline constexpr std::chrono::seconds kUpdatingPeriod{600};
// Updating mode ends by itself once no update request has come for this
// long after the download.
inline constexpr std::chrono::seconds kUpdatingModeLimit{600};
// A link that stands this long has the attempts' back-off start afresh.
inline constexpr std::chrono::seconds kLinkProvenAfter{30};
// A context whose attempts keep failing this long is made afresh: it reads
// the network's addresses and routes again.
inline constexpr std::chrono::seconds kContextStaleAfter{30};
// The longest wait a server may ask for before the next attempt; a share
// of up to half of it is drawn on top.
inline constexpr std::chrono::seconds kLongestServerWait{600};
// The first attempt after an established link is lost waits a draw below
// this, so that a fleet whose links a server or a balancer dropped together
// does not come back in the same second ...
inline constexpr std::chrono::seconds kLostLinkSpread{5};
// ... and below this after a close 1012 (Service Restart): the server is
// coming back but has yet to start.
inline constexpr std::chrono::seconds kRestartSpread{15};
// The close code of a server restarting.
inline constexpr unsigned kServiceRestart = 1012;
// A tick this late by the boot clock means the machine slept or the agent
// was frozen: the link it left may be gone without a word.
inline constexpr std::chrono::seconds kWakeLateness{5};
// How long a link that is proved after a wake or a network change has to
// answer its ping before it is hung up on.
inline constexpr std::chrono::seconds kProofLimit{3};

// What the sync client asks about.
enum class LinkEvent {
    timer_offered,   // the library offers the placeholder connection that can carry the tick
    context_ready,   // protocol init: a new context is up
    context_checked, // ... and has looked at the device
    tick,            // the supervision tick
    tick_checked,    // ... has looked at the device
    link_created,    // the library made a connection object
    link_lost,       // the established link closed; it is already marked down
    command_done,    // a server command has been handled
    attempt_failed,  // an attempt failed or was refused; failed_attempts counts it
};

struct LinkObservation {
    LinkEvent event = LinkEvent::tick;
    std::chrono::steady_clock::time_point now{};
    bool identified = false; // an identified device is attached
    // An attempt is scheduled or under way, or made the link that stands.
    bool attempt_under_way = false;
    bool connected = false;  // the link is established
    bool has_record = false; // the context has the per-vhost record that carries attempts
    // Attempts that failed since the back-off last started afresh (a link
    // that stood kLinkProvenAfter, another device).
    int failed_attempts = 0;
    bool handling_command = false;
    bool download_request = false; // command_done: the command was a download request
    bool updating = false;         // updating mode: supervision suspended
    bool update_ended = false;     // the update of the mode has ended
    // When a download left the mode on; the mode ends kUpdatingModeLimit later.
    std::optional<std::chrono::steady_clock::time_point> updating_since{};
    bool tick_armed = false;                  // the context's tick has been armed
    std::chrono::microseconds tick_period{0}; // the period it was last armed with
    // Back-off: a uniform draw in [0, 1) for the pause this event may start.
    double jitter = 0;
    // link_lost: how long the lost link stood, and the code of the server's
    // close (0: none came).
    std::optional<std::chrono::microseconds> stood_for{};
    unsigned close_code = 0;
    // The wait the server asked for with the failure or close being reported.
    std::optional<std::chrono::seconds> server_wait{};
    std::optional<std::chrono::steady_clock::time_point> hold_until{};   // no attempt before
    std::optional<std::chrono::steady_clock::time_point> linked_since{}; // the link stands since
    // The first failed attempt of this context since its link last stood.
    std::optional<std::chrono::steady_clock::time_point> failing_since{};
    // The network library refused an attempt of this context outright (no
    // connect made): its view of the routes is stale, e.g. after an
    // interface went down and up.
    bool attempt_refused = false;
    // The client certificate and key were renewed since this context was
    // made, which presents the old pair.
    bool identity_renewed = false;
    // How far past its due time the tick is, by the boot clock: a tick
    // kWakeLateness late tells of a sleep or a freeze.
    std::chrono::microseconds tick_late{0};
    bool system_woke = false;     // the system said it woke from sleep
    bool network_changed = false; // the system said an address or route changed
    // The link is being proved: its ping is out, the answer not yet in. A
    // link lost meanwhile failed its proof.
    bool proving = false;
};

// What to do, in this order.
struct LinkDecision {
    std::array<std::string_view, 2> notes{}; // the agent's progress lines
    bool end_updating = false;               // clear both update flags and the mode's clock
    bool start_updating_clock = false;       // the mode ends kUpdatingModeLimit from now
    // Look at presence (and read the identity of a device present but not
    // yet identified), then ask again with this event.
    std::optional<LinkEvent> check_device{};
    bool name_known_device = false; // the check also names a device identified before
    std::optional<std::chrono::microseconds> connect_in{}; // schedule an attempt this far ahead
    // Mark the link down and end the context; the sync thread makes a new one.
    bool end_context = false;
    std::optional<std::chrono::microseconds> next_tick{}; // arm the tick with this period
    std::optional<std::chrono::microseconds> hold_off{};  // no attempt for this long from now
    bool forget_failures = false;                         // the back-off starts afresh
    // The lost link counts as a failed attempt (it did not stand
    // kLinkProvenAfter); hold_off already counts it.
    bool counts_as_failure = false;
    // Ping the link now and hang up on it when no pong comes within
    // kProofLimit.
    bool prove_link = false;

    bool operator==(const LinkDecision &) const = default;
};

LinkDecision decide(const LinkObservation &o);

// The row of the table that decides `o`, if any; decide() carries it out.
std::optional<std::size_t> deciding_rule(const LinkObservation &o);
std::size_t link_rule_count();

// The wait a server asks for. A close with 1013 (Try Again Later): the first
// number in its reason, in seconds, else the back-off's longest pause; other
// codes ask for none. An upgrade answered 503 with Retry-After: its number
// of seconds, else (a date) the longest pause; other answers ask for none.
// Not yet bounded: decide() bounds it to kLongestServerWait.
std::optional<std::chrono::seconds> wait_asked_by_close(unsigned code, std::string_view reason);
std::optional<std::chrono::seconds>
wait_asked_by_answer(unsigned status, std::optional<std::string_view> retry_after);

} // namespace ventorelle
