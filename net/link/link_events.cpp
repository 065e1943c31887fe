#include "net/link/link_events.h"

#include "device/identity.h"
#include "device/usb_watch.h"
#include "net/context/net_profile.h"
#include "net/link/link_report.h"
#include "net/link/link_supervisor.h"
#include "net/link/sync_client_internal.h"
#include "net/link/sync_exchange.h"
#include "net/settings/settings.h"
#include "state/agent_log.h"
#include "state/agent_status.h"
#include "state/app_data.h"
#include "state/paths.h"
#include "state/stop.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace ventorelle {
namespace {

using Clock = std::chrono::steady_clock;

// What supervision keeps about the current context beyond AppData.
struct LinkState {
    lws *tick_wsi = nullptr;                  // the placeholder that carries the tick
    std::chrono::microseconds tick_period{0}; // the period the tick was last armed with
    bool handling = false;                    // a frame is in the command handling
    std::optional<Clock::time_point> updating_since;
    std::optional<Clock::time_point> linked_since;
    std::optional<Clock::time_point> failing_since; // this context's attempts fail since
    bool attempt_refused = false; // the library refused one of this context's attempts
};
LinkState link_state;

// What the TLS library said during the attempt under way: the library's
// own failure text ("read failed") does not carry it. Written by the info
// callback and read by the failure report, both on the sync thread.
struct TlsFacts {
    std::string alert_received{};
    std::string verify_error{};
};
TlsFacts tls_facts;

// Which default-level lines the link has earned; kept across contexts, so
// that a device plugged in again does not repeat a cause already written.
LinkReporter reporter;

void write_line(int level, const std::optional<std::string> &line) {
    if (line) {
        log_at_default_level(level, *line);
    }
}

// The link went away, or an attempt failed, for `cause`.
void report_down(const std::string &cause, bool was_up) {
    const NetSettings &s = net_settings();
    agent_status().link_down(cause);
    write_line(LLL_ERR,
               was_up ? reporter.lost(s.sync_server_address, s.sync_server_port, cause)
                      : reporter.attempt_failed(s.sync_server_address, s.sync_server_port, cause));
}

void report_attempt_failed(lws *wsi, const char *text) {
    const NetSettings &s = net_settings();
    const LinkFacts facts{.library_text = text != nullptr ? text : "",
                          .http_status = wsi != nullptr ? lws_http_client_http_response(wsi) : 0,
                          .alert_received = tls_facts.alert_received,
                          .verify_error = tls_facts.verify_error,
                          .host = s.sync_server_address};
    report_down(link_cause(facts), false);
    tls_facts = TlsFacts{};
}

// The attempts' back-off outlives a context: a context made afresh after
// failures goes on where the last one stopped.
struct Backoff {
    int failed_attempts = 0;
    std::optional<Clock::time_point> hold_until;
    // What the server asked for with the close or answer being handled.
    std::optional<std::chrono::seconds> server_wait;
    std::string server_words;
};
Backoff backoff;
// Past this many failures the back-off's bound stays at its longest.
constexpr int kFailuresCounted = 64;

// Seeded from the system's entropy once per process: agents started
// together must not draw the same pauses.
double jitter_draw() {
    static std::mt19937_64 generator = [] {
        std::random_device entropy;
        std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
        return std::mt19937_64(seed);
    }();
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

LinkObservation observe(LinkEvent event, const VhostClientData *vhd) {
    const bool may_hold = event == LinkEvent::attempt_failed || event == LinkEvent::link_lost;
    return {.event = event,
            .now = Clock::now(),
            .identified = AppData_get_valid_serial_number(&AppData),
            .attempt_under_way = AppData_get_client_tried_connection(&AppData),
            .connected = AppData_get_client_is_connected(&AppData),
            .has_record = vhd != nullptr,
            .failed_attempts = backoff.failed_attempts,
            .handling_command = link_state.handling,
            .updating = AppData_get_client_is_updating_fw(&AppData),
            .update_ended = AppData_get_client_end_updating_fw(&AppData),
            .updating_since = link_state.updating_since,
            .tick_armed = AppData_get_timer_was_set(&AppData),
            .tick_period = link_state.tick_period,
            .jitter = may_hold ? jitter_draw() : 0.0,
            .server_wait = backoff.server_wait,
            .hold_until = backoff.hold_until,
            .linked_since = link_state.linked_since,
            .failing_since = link_state.failing_since,
            .attempt_refused = link_state.attempt_refused};
}

// Presence and identity, under the presence flag's mutex: the identity read
// may take seconds and a hot-plug change waits for it.
void check_device(bool name_known_device) {
    pthread_mutex_lock(&mutex_handle);
    if (!shared_usb_conn_state) {
        AppData_set_valid_serial_number(&AppData, 0);
    } else {
        const bool known = AppData_get_valid_serial_number(&AppData);
        if (!known) {
            proc_read_serial_number();
        }
        if ((name_known_device || !known) && AppData_get_valid_serial_number(&AppData)) {
            lwsl_user("Connected zr5 with Serial number: %u \n",
                      AppData_get_serial_number(&AppData));
        }
    }
    pthread_mutex_unlock(&mutex_handle);
}

void schedule_connect_attempt(VhostClientData *vhd, std::chrono::microseconds delay) {
    lws_sul_cancel(&vhd->sul);
    vhd->client_wsi = nullptr;
    lws_sul_schedule(vhd->context, 0, &vhd->sul, sul_connect_attempt, delay.count());
    AppData_set_client_tried_connection(&AppData, 1);
}

void arm_tick(std::chrono::microseconds period) {
    if (link_state.tick_wsi != nullptr) {
        lws_set_timer_usecs(link_state.tick_wsi, period.count());
        AppData_set_timer_was_set(&AppData, 1);
        link_state.tick_period = period;
    }
}

// Asks the supervisor about `o` and carries out its decision; `vhd` is the
// record that carries attempts, if any.
void supervise(const LinkObservation &o, VhostClientData *vhd) {
    const LinkDecision d = decide(o);
    for (const std::string_view note : d.notes) {
        if (!note.empty()) {
            lwsl_user("%.*s", static_cast<int>(note.size()), note.data());
        }
    }
    if (d.end_updating) {
        AppData_set_client_is_updating_fw(&AppData, 0);
        AppData_set_client_end_updating_fw(&AppData, 0);
        link_state.updating_since.reset();
    }
    if (d.start_updating_clock) {
        link_state.updating_since = o.now;
    }
    if (d.check_device) {
        check_device(d.name_known_device);
        supervise(observe(*d.check_device, vhd), vhd);
    }
    if (d.connect_in && vhd != nullptr) {
        schedule_connect_attempt(vhd, *d.connect_in);
    }
    if (d.end_context) {
        AppData_set_client_is_connected(&AppData, 0);
        AppData_set_client_tried_connection(&AppData, 0);
        AppData_set_callback_execution(&AppData, 0);
    }
    if (d.next_tick) {
        arm_tick(*d.next_tick);
    }
    if (d.forget_failures) {
        backoff = Backoff{};
    }
    if (d.hold_off) {
        backoff.hold_until = o.now + *d.hold_off;
        lwsl_notice("Next connection attempt in %.1f s\n",
                    std::chrono::duration<double>(*d.hold_off).count());
    }
}

void supervise(LinkEvent event, VhostClientData *vhd) {
    supervise(observe(event, vhd), vhd);
}

// The server's words as a log line may carry them: printable, bounded.
std::string printable(std::string_view words) {
    constexpr std::size_t kLongest = 160;
    std::string out;
    for (const char c : words.substr(0, kLongest)) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u >= 0x20 && u != 0x7f ? c : '?');
    }
    return out;
}

// A failed attempt counts towards the back-off, and this context's failures
// towards making it afresh.
void count_failure() {
    if (backoff.failed_attempts < kFailuresCounted) {
        ++backoff.failed_attempts;
    }
    if (!link_state.failing_since) {
        link_state.failing_since = Clock::now();
    }
}

// The server's wait is logged once, with its words, when it is taken up.
void take_server_wait(VhostClientData *vhd, LinkEvent event) {
    if (backoff.server_wait) {
        lwsl_user("The server asks to wait %lld s before connecting again: %s\n",
                  static_cast<long long>(backoff.server_wait->count()),
                  backoff.server_words.c_str());
    }
    supervise(event, vhd);
    backoff.server_wait.reset();
    backoff.server_words.clear();
}

} // namespace

void report_start() {
    std::string version;
    for (const auto part : SW_VERSION) {
        version += (version.empty() ? "" : ".") + std::to_string(part);
    }
    log_at_default_level(LLL_USER, "Ventorelle " + version + " started: settings " +
                                       settings_path() + ", work folder " + work_dir());
}

int context_ready(lws *wsi) {
    VhostClientData *vhd = alloc_vhost_client_data(wsi);
    if (vhd == nullptr) {
        return -1;
    }
    supervise(LinkEvent::context_ready, vhd);
    return 0;
}

void offer_tick(lws *placeholder) {
    const LinkDecision d = decide(observe(LinkEvent::timer_offered, nullptr));
    if (d.next_tick) {
        link_state.tick_wsi = placeholder;
        arm_tick(*d.next_tick);
    }
}

void supervision_tick(lws *placeholder) {
    AppData_wr_to_logfile(&AppData);
    link_state.tick_wsi = placeholder;
    supervise(LinkEvent::tick, link_calls().record(placeholder));
}

void link_created(lws *wsi) {
    // What the TLS library says from here on is about this connection; an
    // alert that closed an earlier one must not explain this one's failure.
    tls_facts = TlsFacts{};
    supervise(LinkEvent::link_created, link_calls().record(wsi));
}

void attempt_failed(lws *wsi, const void *in) {
    count_failure();
    lwsl_err("CLIENT_CONNECTION_ERROR: %s\n",
             in != nullptr ? static_cast<const char *>(in) : "(null)");
    VhostClientData *vhd = link_calls().record(wsi);
    if (vhd != nullptr) {
        lws_sul_cancel(&vhd->sul);
        vhd->client_wsi = nullptr;
    }
    AppData_set_client_tried_connection(&AppData, 0);
    report_attempt_failed(wsi, static_cast<const char *>(in));
    take_server_wait(vhd, LinkEvent::attempt_failed);
}

void attempt_refused() {
    count_failure();
    link_state.attempt_refused = true;
    lwsl_err("CLIENT_CONNECTION_ERROR: %s\n", "connect attempt refused");
    AppData_set_client_tried_connection(&AppData, 0);
    report_attempt_failed(nullptr, "the network library refused the connect attempt");
    take_server_wait(nullptr, LinkEvent::attempt_failed);
}

void note_tls_event(const SSL *ssl, int where, int value) {
    // A close notice is no refusal.
    if ((where & SSL_CB_READ_ALERT) != 0 && (value & 0xff) != SSL3_AD_CLOSE_NOTIFY) {
        tls_facts.alert_received = SSL_alert_desc_string_long(value);
    }
    if ((where & SSL_CB_WRITE_ALERT) != 0) {
        if (const long result = SSL_get_verify_result(ssl); result != X509_V_OK) {
            tls_facts.verify_error = X509_verify_cert_error_string(result);
        }
    }
}

int failed_attempts() {
    return backoff.failed_attempts;
}

void upgrade_answered(lws *wsi) {
    const unsigned status = lws_http_client_http_response(wsi);
    std::optional<std::string> retry_after;
    if (const int len = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_RETRY_AFTER); len > 0) {
        std::string value(static_cast<std::size_t>(len) + 1, '\0');
        if (lws_hdr_copy(wsi, value.data(), len + 1, WSI_TOKEN_HTTP_RETRY_AFTER) >= 0) {
            value.resize(static_cast<std::size_t>(len));
            retry_after = std::move(value);
        }
    }
    backoff.server_wait = wait_asked_by_answer(status, retry_after);
    if (backoff.server_wait) {
        backoff.server_words = std::to_string(status) + ", Retry-After: " + printable(*retry_after);
    }
}

void peer_closing(const void *in, std::size_t len) {
    // The close's payload: a two-byte code, then its reason in UTF-8.
    if (in == nullptr || len < 2) {
        return;
    }
    const auto *payload = static_cast<const unsigned char *>(in);
    const unsigned code = (static_cast<unsigned>(payload[0]) << 8) | payload[1];
    const std::string_view reason(reinterpret_cast<const char *>(payload) + 2, len - 2);
    backoff.server_wait = wait_asked_by_close(code, reason);
    if (backoff.server_wait) {
        backoff.server_words = std::to_string(code) + " " + printable(reason);
    }
}

int link_established(lws *wsi) {
    lwsl_user("NEW CONNECTION ESTABLISHED FROM CLIENT \n");
    if (!open_exchange(wsi)) {
        // The close that follows is not reported for a link never marked
        // connected; the next tick must still try again.
        AppData_set_client_tried_connection(&AppData, 0);
        return -1;
    }
    link_state.linked_since = Clock::now();
    link_state.failing_since.reset();
    AppData_set_client_is_connected(&AppData, 1);
    tls_facts = TlsFacts{};
    agent_status().link_up();
    const NetSettings &s = net_settings();
    log_at_default_level(LLL_USER, reporter.up(s.sync_server_address, s.sync_server_port));
    return 0;
}

void link_gone(lws *wsi, bool closed) {
    if (AppData_get_client_is_connected(&AppData)) {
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
        AppData_set_client_tried_connection(&AppData, 0);
        AppData_set_client_is_connected(&AppData, 0);
        link_state.linked_since.reset();
        if (backoff.server_wait) {
            count_failure();
        }
        report_down(interrupted ? "the agent is stopping"
                    : closed    ? "the link was closed"
                                : "the link was lost",
                    true);
        take_server_wait(vhd, LinkEvent::link_lost);
    }
    close_exchange(wsi);
}

void handle_command(const Frame &frame) {
    link_state.handling = true;
    const bool handled = handle_frame(frame);
    link_state.handling = false;
    if (handled) {
        LinkObservation o = observe(LinkEvent::command_done, nullptr);
        o.download_request = is_download_request(frame);
        supervise(o, nullptr);
    }
}

void forget_tick() {
    link_state.tick_wsi = nullptr;
}

void reset_link_state() {
    // A context ends with its link when the device goes away or the agent
    // stops; no close report tells of it then.
    if (reporter.is_up()) {
        report_down(interrupted                                 ? "the agent is stopping"
                    : AppData_get_valid_serial_number(&AppData) ? "the network context ended"
                                                                : "the device was detached",
                    true);
    }
    link_state = LinkState{};
    AppData_set_valid_serial_number(&AppData, 0);
    AppData_set_callback_execution(&AppData, 1);
    AppData_set_client_is_connected(&AppData, 0);
    AppData_set_client_tried_connection(&AppData, 0);
    AppData_set_client_is_updating_fw(&AppData, 0);
    AppData_set_client_end_updating_fw(&AppData, 0);
    AppData_set_timer_was_set(&AppData, 0);
}

} // namespace ventorelle
