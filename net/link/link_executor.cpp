#include "net/link/link_executor.h"

#include "net/link/device_check.h"
#include "net/link/link_calls.h"
#include "net/link/link_facts.h"
#include "net/settings/settings.h"
#include "state/app_data.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace ventorelle {
namespace {

using Clock = std::chrono::steady_clock;

constexpr lws_retry_bo_t kLinkIdlePolicy = {
    .retry_ms_table = nullptr,
    .retry_ms_table_count = 0,
    .conceal_count = 0,
    .secs_since_valid_ping = static_cast<uint16_t>(kLinkPingAfter.count()),
    .secs_since_valid_hangup = static_cast<uint16_t>(kLinkHangUpAfter.count()),
    .jitter_percent = 0};

// How far past its due time the armed tick is now, by the boot clock.
std::chrono::microseconds late_by_boot_clock(const LinkRecord &link) {
    if (!link.supervision.tick_due) {
        return std::chrono::microseconds(0);
    }
    return std::max(std::chrono::duration_cast<std::chrono::microseconds>(
                        BootClock::now() - *link.supervision.tick_due),
                    std::chrono::microseconds(0));
}

// The tick being handled is judged by the lateness measured when it fired.
std::chrono::microseconds tick_late(const LinkRecord &link) {
    return link.supervision.tick_lateness.value_or(late_by_boot_clock(link));
}

// The link is pinged now, and the library hangs up on it when no pong has
// come within the limit; the pong clears the limit (pong_received()).
void start_proof(LinkRecord &link) {
    lws *wsi = link.exchange.wsi;
    if (wsi == nullptr) {
        return;
    }
    link.supervision.proving = true;
    request_ping(link.exchange);
    link_calls().set_timeout(wsi, PENDING_TIMEOUT_WS_PONG_CHECK_GET_PONG,
                             static_cast<int>(kProofLimit.count()));
}

void schedule_connect_attempt(LinkRecord &link, VhostClientData *vhd,
                              std::chrono::microseconds delay) {
    lws_sul_cancel(&vhd->sul);
    vhd->client_wsi = nullptr;
    lws_sul_schedule(vhd->context, 0, &vhd->sul, sul_connect_attempt, delay.count());
    link.attempt_scheduled();
}

// The library gave no connection and reported no failure: without this
// report the next tick would believe an attempt is still under way, for ever.
void attempt_refused(LinkRecord &link) {
    count_failure(link);
    link.supervision.attempt_refused = true;
    lwsl_err("CLIENT_CONNECTION_ERROR: %s\n", "connect attempt refused");
    fail_attempt(link, nullptr, nullptr, "the network library refused the connect attempt");
}

} // namespace

LinkObservation observe(LinkRecord &link, LinkEvent event, const VhostClientData *vhd) {
    const bool may_hold = event == LinkEvent::attempt_failed || event == LinkEvent::link_lost;
    const LinkState state = link.state();
    return {.event = event,
            .now = Clock::now(),
            .identified = AppData_get_valid_serial_number(&AppData),
            .attempt_under_way = state.attempt_under_way(),
            .connected = state.connected(),
            .has_record = vhd != nullptr,
            .failed_attempts = link.wait.failed_attempts,
            .handling_command = link.supervision.handling,
            .updating = AppData_get_client_is_updating_fw(&AppData),
            .update_ended = AppData_get_client_end_updating_fw(&AppData),
            .updating_since = link.supervision.updating_since,
            .tick_armed = state.tick_armed,
            .tick_period = link.tick_period(),
            .jitter = may_hold ? link.draw() : 0.0,
            .stood_for = link.stood_for(),
            .close_code = link.ending.close_code,
            .server_wait = link.wait.server_wait,
            .hold_until = link.wait.hold_until,
            .linked_since = link.linked_since(),
            .failing_since = link.supervision.failing_since,
            .attempt_refused = link.supervision.attempt_refused,
            .identity_renewed = link.identity.generation() != link.supervision.identity_generation,
            .tick_late = tick_late(link),
            .system_woke = link.supervision.signs.woke,
            .network_changed = link.supervision.signs.network_changed,
            .proving = link.supervision.proving};
}

void arm_tick(LinkRecord &link, std::chrono::microseconds period) {
    if (link.supervision.tick_wsi != nullptr) {
        lws_set_timer_usecs(link.supervision.tick_wsi, period.count());
        link.supervision.tick_due = BootClock::now() + period;
        link.tick_armed(period);
    }
}

void supervise(LinkRecord &link, const LinkObservation &o, VhostClientData *vhd) {
    const LinkDecision d = decide(o);
    for (const std::string_view note : d.notes) {
        if (!note.empty()) {
            lwsl_user("%.*s", static_cast<int>(note.size()), note.data());
        }
    }
    if (d.end_updating) {
        AppData_set_client_is_updating_fw(&AppData, 0);
        AppData_set_client_end_updating_fw(&AppData, 0);
        link.supervision.updating_since.reset();
    }
    if (d.start_updating_clock) {
        link.supervision.updating_since = o.now;
    }
    if (d.check_device) {
        check_device(d.name_known_device);
        supervise(link, observe(link, *d.check_device, vhd), vhd);
    }
    if (d.connect_in && vhd != nullptr) {
        schedule_connect_attempt(link, vhd, *d.connect_in);
    }
    if (d.end_context) {
        link.marked_down();
        AppData_set_callback_execution(&AppData, 0);
        // The service call returns at once instead of at the next timer, a
        // second later: the sync thread then makes the new context.
        if (vhd != nullptr) {
            lws_cancel_service(vhd->context);
        }
    }
    if (d.next_tick) {
        arm_tick(link, *d.next_tick);
    }
    if (d.forget_failures) {
        link.wait = LinkWait{};
    }
    if (d.counts_as_failure) {
        count_failure(link);
    }
    if (d.prove_link) {
        start_proof(link);
    }
    if (d.hold_off) {
        link.wait.hold_until = o.now + *d.hold_off;
        lwsl_notice("Next connection attempt in %.1f s\n",
                    std::chrono::duration<double>(*d.hold_off).count());
    }
}

void supervise(LinkRecord &link, LinkEvent event, VhostClientData *vhd) {
    supervise(link, observe(link, event, vhd), vhd);
}

void note_system_signs(LinkRecord &link, SystemSigns signs) {
    if (signs.woke) {
        link.supervision.signs.woke = true;
    }
    if (signs.network_changed) {
        link.supervision.signs.network_changed = true;
    }
    // The tick that judges them comes at once, not at the end of its period.
    if (signs.any() && link.state().tick_armed) {
        arm_tick(link, kConnectDelay);
    }
}

void measure_tick_lateness(LinkRecord &link) {
    link.supervision.tick_lateness = late_by_boot_clock(link);
}

void forgive_own_delay(LinkRecord &link) {
    if (link.supervision.tick_due) {
        link.supervision.tick_due = std::max(*link.supervision.tick_due, BootClock::now());
    }
}

void pong_received(LinkRecord &link, lws *wsi) {
    if (wsi != link.exchange.wsi) {
        return;
    }
    // The silence that a hang-up for a missing pong is told by starts again.
    link.ending.confirmed = std::chrono::steady_clock::now();
    if (link.supervision.proving) {
        link.supervision.proving = false;
        link_calls().set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
        lwsl_user("The link answered its ping: it stands\n");
    }
}

void count_failure(LinkRecord &link) {
    if (link.wait.failed_attempts < kFailuresCounted) {
        ++link.wait.failed_attempts;
    }
    if (!link.supervision.failing_since) {
        link.supervision.failing_since = Clock::now();
    }
}

void fail_attempt(LinkRecord &link, VhostClientData *vhd, lws *wsi, const char *text) {
    link.attempt_failed(link_cause(attempt_facts(link, wsi, text)));
    // What the TLS library says from here on is about another attempt.
    link.attempt = AttemptFacts{};
    take_server_wait(link, vhd, LinkEvent::attempt_failed);
}

void take_server_wait(LinkRecord &link, VhostClientData *vhd, LinkEvent event) {
    if (link.wait.server_wait) {
        lwsl_user("The server asks to wait %lld s before connecting again: %s\n",
                  static_cast<long long>(link.wait.server_wait->count()),
                  link.wait.server_words.c_str());
    }
    supervise(link, event, vhd);
    link.wait.server_wait.reset();
    link.wait.server_words.clear();
}

} // namespace ventorelle

void sul_connect_attempt(lws_sorted_usec_list_t *sul) {
    auto *vhd = lws_container_of(sul, VhostClientData, sul);
    auto &link = *static_cast<ventorelle::LinkRecord *>(vhd->user);
    const NetSettings &s = ventorelle::net_settings();
    // Through a proxy the address only goes into the CONNECT line, which
    // the library writes as "address:port": an IPv6 address needs its
    // brackets there.
    const std::string address =
        s.proxy.address && s.sync_server_address.find(':') != std::string::npos
            ? "[" + s.sync_server_address + "]"
            : s.sync_server_address;
    lws_client_connect_info i =
        ventorelle::tls_connect_info(*vhd, address.c_str(), s.sync_server_port, s.sync_path.c_str(),
                                     s.server_host_name.c_str(), s.sync_server_address.c_str());
    i.protocol = s.sync_protocol_name.c_str();
    i.retry_and_idle_policy = &ventorelle::kLinkIdlePolicy;
    // A failure the library reports inside the call has already ended the
    // attempt; one it does not report leaves it under way.
    if (ventorelle::link_calls().connect(&i) == nullptr &&
        link.state().phase == ventorelle::LinkPhase::attempting) {
        ventorelle::attempt_refused(link);
    }
}
