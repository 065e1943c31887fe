#include "net/link/link_events.h"

#include "net/context/net_profile.h"
#include "net/link/link_calls.h"
#include "net/link/link_executor.h"
#include "net/link/link_facts.h"
#include "net/link/link_report.h"
#include "net/link/link_supervisor.h"
#include "net/link/sync_exchange.h"
#include "state/agent_log.h"
#include "state/app_data.h"
#include "state/status_store.h"
#include "state/stop.h"

#include <chrono>
#include <string>

namespace ventorelle {
namespace {

// The library asks the TLS library to keep every client session it is
// given; a server that hands out tickets on each connection would then grow
// the agent by a few kilobytes per reconnect, for hours. A few suffice to
// resume the one server this context talks to.
constexpr long kSessionCacheSize = 8;

std::string end_cause(const LinkRecord &link, bool closed) {
    std::chrono::seconds unconfirmed{0};
    if (link.ending.confirmed) {
        // Rounded up: the library hangs up once its own count reaches the limit.
        unconfirmed = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                              *link.ending.confirmed);
    }
    return link_end_cause(
        {.stopping = interrupted != 0,
         .closed = closed,
         .close_code = link.ending.close_code,
         .close_reason = link.ending.close_reason,
         .unconfirmed = unconfirmed,
         .hang_up_after = kLinkHangUpAfter,
         .ping_after = kLinkPingAfter,
         .proof_limit = link.supervision.proving ? kProofLimit : std::chrono::seconds{0}});
}

} // namespace

int context_ready(LinkRecord &link, lws *wsi) {
    VhostClientData *vhd = alloc_vhost_client_data(wsi);
    if (vhd == nullptr) {
        return -1;
    }
    supervise(link, LinkEvent::context_ready, vhd);
    return 0;
}

void client_tls_ready(LinkRecord &link, lws *placeholder, SSL_CTX *ssl_ctx) {
    if (ssl_ctx != nullptr) {
        SSL_CTX_sess_set_cache_size(ssl_ctx, kSessionCacheSize);
        watch_tls(ssl_ctx, link);
    }
    const LinkDecision d = decide(observe(link, LinkEvent::timer_offered, nullptr));
    if (d.next_tick) {
        link.supervision.tick_wsi = placeholder;
        arm_tick(link, *d.next_tick);
    }
}

void supervision_tick(LinkRecord &link, lws *placeholder) {
    AppData_wr_to_logfile(&AppData);
    // Before the decision that may make an attempt: a renewed pair has the
    // context made afresh, a refused one is logged and the pair in use stays.
    link.identity.refresh();
    if (const auto notice = link.identity.expiry_notice(std::chrono::system_clock::now())) {
        log_at_default_level(LLL_WARN, *notice);
    }
    catch_up_status_files();
    link.supervision.tick_wsi = placeholder;
    measure_tick_lateness(link);
    supervise(link, LinkEvent::tick, link_calls().record(placeholder));
    // The tick has judged its lateness and what the system said.
    link.supervision.tick_lateness.reset();
    link.supervision.signs = SystemSigns{};
}

void link_created(LinkRecord &link, lws *wsi) {
    // What the TLS library says from here on is about this connection; an
    // alert that closed an earlier one must not explain this one's failure.
    link.attempt = AttemptFacts{};
    supervise(link, LinkEvent::link_created, link_calls().record(wsi));
}

void attempt_failed(LinkRecord &link, lws *wsi, const void *in) {
    count_failure(link);
    lwsl_err("CLIENT_CONNECTION_ERROR: %s\n",
             in != nullptr ? static_cast<const char *>(in) : "(null)");
    VhostClientData *vhd = link_calls().record(wsi);
    if (vhd != nullptr) {
        lws_sul_cancel(&vhd->sul);
        vhd->client_wsi = nullptr;
    }
    fail_attempt(link, vhd, wsi, static_cast<const char *>(in));
}

int link_established(LinkRecord &link, lws *wsi) {
    lwsl_user("NEW CONNECTION ESTABLISHED FROM CLIENT \n");
    if (!open_exchange(link.exchange, wsi)) {
        // The close that follows is not reported for a link never marked
        // connected; the next tick must still try again.
        link.attempt_abandoned();
        return -1;
    }
    link.supervision.failing_since.reset();
    link.attempt = AttemptFacts{};
    link.ending = LinkEnding{.confirmed = std::chrono::steady_clock::now()};
    link.came_up();
    return 0;
}

void link_gone(LinkRecord &link, lws *wsi, bool closed) {
    if (link.state().connected()) {
        if (closed) {
            lwsl_notice("Server was closed... \n");
            lwsl_user("Closing Ventorelle client\n");
        } else {
            lwsl_err("Destroying WSI from client...");
        }
        VhostClientData *vhd = link_calls().record(wsi);
        if (vhd != nullptr) {
            lws_cancel_service(vhd->context);
        }
        if (link.wait.server_wait) {
            count_failure(link);
        }
        link.went_down(end_cause(link, closed));
        take_server_wait(link, vhd, LinkEvent::link_lost);
        link.supervision.proving = false;
    }
    close_exchange(link.exchange, wsi);
}

void handle_command(LinkRecord &link, const Frame &frame) {
    link.supervision.handling = true;
    const bool handled = handle_frame(link.exchange, frame);
    link.supervision.handling = false;
    forgive_own_delay(link);
    if (handled) {
        LinkObservation o = observe(link, LinkEvent::command_done, nullptr);
        o.download_request = is_download_request(frame);
        supervise(link, o, nullptr);
    }
}

void context_ending(LinkRecord &link) {
    link.supervision.tick_wsi = nullptr;
}

void context_ended(LinkRecord &link) {
    reset_exchange(link.exchange);
    // A context ends with its link when the device goes away or the agent
    // stops; no close report tells of it then.
    link.context_ended(interrupted                                 ? "the agent is stopping"
                       : AppData_get_valid_serial_number(&AppData) ? "the network context ended"
                                                                   : "the device was detached");
    AppData_set_valid_serial_number(&AppData, 0);
    AppData_set_callback_execution(&AppData, 1);
    AppData_set_client_is_updating_fw(&AppData, 0);
    AppData_set_client_end_updating_fw(&AppData, 0);
}

} // namespace ventorelle
