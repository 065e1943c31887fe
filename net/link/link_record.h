// The sync link's one record: whether the link stands and since when, why it
// is down, the server, the attempts' back-off, what supervision keeps about
// the current context, what the TLS library said about the attempt under
// way, and the exchange on the link.
//
// The sync thread owns it for its whole life: the back-off and the causes
// already written carry over from one network context to the next. Each
// context gets it as its user pointer, and its per-vhost record from there.
// What shows the link elsewhere (AppData's flags, the operator's record, the
// default-level lines) is a listener, run after every change of LinkState
// and never on a change that leaves it as it was.
#pragma once

#include "net/link/link_state.h"
#include "net/link/sync_exchange.h"
#include "net/settings/identity_holder.h"
#include "platform/system_signs.h"

#include <libwebsockets.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ventorelle {

using SteadyTime = std::chrono::steady_clock::time_point;

// Past this many failures the back-off's bound stays at its longest.
inline constexpr int kFailuresCounted = 64;

// The attempts' back-off.
struct LinkWait {
    // Attempts that failed since the back-off last started afresh (a link
    // that stood long enough, another device), at most kFailuresCounted.
    int failed_attempts = 0;
    std::optional<SteadyTime> hold_until{}; // no attempt before
    // What the server asked for with the close or answer being handled.
    std::optional<std::chrono::seconds> server_wait{};
    std::string server_words{};
};

// What supervision keeps about the current context; made afresh with it.
struct LinkSupervision {
    lws *tick_wsi = nullptr; // the placeholder that carries the tick
    bool handling = false;   // a frame is in the command handling
    // When a download left updating mode on.
    std::optional<SteadyTime> updating_since{};
    // The first failed attempt of this context since its link last stood.
    std::optional<SteadyTime> failing_since{};
    bool attempt_refused = false; // the library refused one of this context's attempts
    // The generation of the client identity this context was made with.
    unsigned identity_generation = 0;
    // When the armed tick falls due, by the boot clock: a tick that comes
    // much later tells of a sleep or a freeze.
    std::optional<BootClock::time_point> tick_due{};
    // How late the tick being handled came, measured when it fired: the
    // device checks it makes take time of their own.
    std::optional<std::chrono::microseconds> tick_lateness{};
    // What the system said since the last tick.
    SystemSigns signs{};
    bool proving = false; // the link's ping after a wake or network change is out
};

// What the TLS library said during the attempt under way: the network
// library's own failure text ("read failed") does not carry it.
struct AttemptFacts {
    std::string alert_received{};
    std::string verify_error{};
    std::string certificate_dates{}; // a server certificate outside its dates
};

// How the link that stands is ending: the server's close frame, and when the
// library last had the link confirmed (established, or a pong to its ping).
struct LinkEnding {
    unsigned close_code = 0; // 0: the server sent no close frame
    std::string close_reason{};
    std::optional<SteadyTime> confirmed{};
};

class LinkRecord {
  public:
    // Runs on the sync thread with the state before and after a change; it
    // must not change the record.
    using Listener = std::function<void(const LinkState &before, const LinkState &now)>;

    explicit LinkRecord(LinkServer server);
    LinkRecord(const LinkRecord &) = delete;
    LinkRecord &operator=(const LinkRecord &) = delete;

    const LinkServer &server() const { return server_; }
    LinkState state() const;
    // When the link that stands was established, by the steady clock.
    std::optional<SteadyTime> linked_since() const { return linked_since_; }
    // How long the last link that went down had stood; none once another
    // link stands.
    std::optional<std::chrono::microseconds> stood_for() const { return stood_for_; }
    // The period the tick was last armed with; zero while it is not armed.
    std::chrono::microseconds tick_period() const { return tick_period_; }

    void add_listener(Listener listener);

    // The changes of LinkState.
    void attempt_scheduled();
    // The attempt under way failed for `cause`; nothing while a link stands.
    void attempt_failed(std::string cause);
    // The attempt made a link that cannot be used; nothing to report.
    void attempt_abandoned();
    void came_up();
    // The link that stands went away for `cause`; nothing when none stands.
    void went_down(std::string cause);
    // The link is marked down for the end of its context, which is coming.
    void marked_down();
    void tick_armed(std::chrono::microseconds period);
    // The context ended; a link that still stood ended with it, for `cause`.
    // Supervision starts afresh with the next context.
    void context_ended(std::string cause);

    // A uniform draw in [0, 1) for the back-off's pauses.
    double draw();

    LinkWait wait{};
    LinkSupervision supervision{};
    AttemptFacts attempt{};
    LinkEnding ending{};
    SyncExchange exchange{};
    // The client certificate and key presented: each context takes the pair
    // in use when it is made; downloads read it too.
    ClientIdentity identity{};

  private:
    template <typename Change> void change(Change &&apply);
    // `cause` becomes why the link is down; `since` moves when it stood.
    void note_down(std::string cause);
    // The link that stood since linked_since_ ends now.
    void link_ended();

    LinkServer server_;
    LinkPhase phase_ = LinkPhase::idle;
    std::optional<WallTime> since_{};
    std::string cause_{};
    std::optional<SteadyTime> linked_since_{};
    std::optional<std::chrono::microseconds> stood_for_{};
    std::chrono::microseconds tick_period_{0};
    // Seeded from the system's random source (getrandom, arc4random): agents
    // started together, or from one image, must not draw the same pauses.
    std::mt19937_64 random_;
    std::vector<Listener> listeners_{};
};

} // namespace ventorelle
