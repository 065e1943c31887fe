#include "net/link/sync_client.h"

#include "device/tool_runner.h"
#include "net/context/net_profile.h"
#include "net/download/fw_download.h"
#include "net/link/link_events.h"
#include "net/link/service_watchdog.h"
#include "net/link/sync_client_internal.h"
#include "net/link/sync_exchange.h"
#include "net/settings/settings.h"
#include "state/agent_log.h"
#include "state/app_data.h"
#include "state/paths.h"
#include "state/retry_backoff.h"
#include "state/stop.h"

#include <openssl/ssl.h>

#include <array>
#include <csignal>
#include <optional>
#include <string>

namespace {

constexpr long kSessionCacheSize = 8;
// A link quiet this long is pinged, and hung up on when no pong follows
// within the rest of the second figure: a dead link is noticed within a
// minute. TCP keep-alive is a second net under it.
constexpr lws_retry_bo_t kLinkIdlePolicy = {.retry_ms_table = nullptr,
                                            .retry_ms_table_count = 0,
                                            .conceal_count = 0,
                                            .secs_since_valid_ping = 30,
                                            .secs_since_valid_hangup = 45,
                                            .jitter_percent = 0};
constexpr int kKeepAliveIdle = 30;    // seconds quiet before the first probe
constexpr int kKeepAliveInterval = 5; // seconds between probes
constexpr int kKeepAliveProbes = 3;
// How long an attempt may wait for the server's TLS handshake and upgrade
// answer. A server coming back to a whole fleet queues them; an agent that
// gives up earlier (the library's own limit is 15 s) rejoins the back
// of the queue and, with every other one doing the same, never gets through.
constexpr unsigned kHandshakeLimitSeconds = 60;
constexpr const char *kRule = "-----------------------------------------------\n";
// Per-connection storage of the library; the agent keeps nothing in it.
constexpr std::size_t kPerSessionDataSize = 12;

// The context the sync thread services, if any.
struct ThreadState {
    lws_context *context = nullptr;
    bool service_failed = false; // a service call during a download failed
};
ThreadState thread;

// The library asks the TLS library to keep every client session it is
// given; a server that hands out tickets on each connection would then grow
// the agent by a few kilobytes per reconnect, for hours. A few suffice to
// resume the one server this context talks to. The placeholder connection
// that comes with it can carry the supervision tick.
void on_client_tls_setup(lws *placeholder, void *ssl_ctx) {
    if (ssl_ctx != nullptr) {
        SSL_CTX_sess_set_cache_size(static_cast<SSL_CTX *>(ssl_ctx), kSessionCacheSize);
        SSL_CTX_set_info_callback(static_cast<SSL_CTX *>(ssl_ctx), ventorelle::note_tls_event);
    }
    ventorelle::offer_tick(placeholder);
}

void log_banner(int level) {
    lwsl_user("%s", kRule);
    lwsl_user("Ventorelle client is running\n");
    switch (level) {
    case ventorelle::kDebugLevelBasic:
        lwsl_user("Running with debug logs...\n");
        break;
    case ventorelle::kDebugLevelMedium:
        lwsl_user("Running with medium debug logs...\n");
        break;
    case ventorelle::kDebugLevelFull:
        lwsl_user("Running with full debug logs...\n");
        break;
    default:
        break;
    }
    lwsl_user("%s", kRule);
}

// The sync protocol table: one entry named after the settings' subprotocol,
// closed by an empty entry. Filled from the settings on first use.
const lws_protocols *sync_protocols() {
    static const std::array<lws_protocols, 2> table = [] {
        std::array<lws_protocols, 2> t{};
        t[0].name = ventorelle::net_settings().sync_protocol_name.c_str();
        t[0].callback = cb_mv_sync_protocol;
        t[0].per_session_data_size = kPerSessionDataSize;
        t[0].rx_buffer_size = ventorelle::frame::kSize;
        return t;
    }();
    return table.data();
}

ventorelle::ContextPtr create_sync_context() {
    lws_context_creation_info info = ventorelle::client_context_info(sync_protocols());
    info.ka_time = kKeepAliveIdle;
    info.ka_interval = kKeepAliveInterval;
    info.ka_probes = kKeepAliveProbes;
    info.timeout_secs = kHandshakeLimitSeconds;
    return ventorelle::make_client_context(info);
}

} // namespace

void sul_connect_attempt(lws_sorted_usec_list_t *sul) {
    auto *vhd = lws_container_of(sul, VhostClientData, sul);
    const NetSettings &s = ventorelle::net_settings();
    lws_client_connect_info i = ventorelle::tls_connect_info(
        *vhd, s.sync_server_address.c_str(), s.sync_server_port, s.sync_path.c_str(),
        s.server_host_name.c_str(), s.sync_server_address.c_str());
    i.protocol = s.sync_protocol_name.c_str();
    i.retry_and_idle_policy = &kLinkIdlePolicy;
    const int failures = ventorelle::failed_attempts();
    // No connection and no error report: without this the next tick would
    // believe an attempt is still under way, for ever.
    if (lws_client_connect_via_info(&i) == nullptr && ventorelle::failed_attempts() == failures) {
        ventorelle::attempt_refused();
    }
}

int cb_mv_sync_protocol(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                        std::size_t len) {
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        ventorelle::attempt_failed(wsi, in);
        break;
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        ventorelle::upgrade_answered(wsi);
        break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        return ventorelle::link_established(wsi);
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        ventorelle::peer_closing(in, len);
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
        return ventorelle::take_delivery(wsi, in, len);
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH:
        return ventorelle::check_upgrade(wsi);
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        return ventorelle::write_pending(wsi);
    case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
        on_client_tls_setup(wsi, user);
        break;
    case LWS_CALLBACK_PROTOCOL_INIT:
        return ventorelle::context_ready(wsi);
    case LWS_CALLBACK_PROTOCOL_DESTROY:
        lwsl_user("Disconnecting Ventorelle client...\n");
        break;
    case LWS_CALLBACK_WSI_CREATE:
        ventorelle::link_created(wsi);
        break;
    case LWS_CALLBACK_WSI_DESTROY:
        ventorelle::link_gone(wsi, false);
        break;
    case LWS_CALLBACK_TIMER:
        ventorelle::supervision_tick(wsi);
        break;
    case LWS_CALLBACK_CLIENT_CLOSED:
        ventorelle::link_gone(wsi, true);
        break;
    default:
        break;
    }
    return 0;
}

// Frames are taken one at a time, each once the reply to the one before has
// been written: the send message holds one reply only.
void ventorelle::handle_pending_frames() {
    while (!interrupted) {
        const std::optional<Frame> frame = next_frame();
        if (!frame) {
            return;
        }
        handle_command(*frame);
    }
}

namespace {

// The download hook: the sync link is serviced between the download's own
// service calls, without waiting, so that pings are answered and a close is
// seen. The download goes on only while the link that asked for it stands.
bool service_link_during_download() {
    if (thread.context == nullptr) {
        return true;
    }
    if (lws_service(thread.context, -1) < 0) {
        thread.service_failed = true;
        return false;
    }
    return ventorelle::exchange_open();
}

// Services one context until the device goes away, the service fails or the
// agent stops. Returns false when the service failed.
bool run_context(lws_context *context) {
    thread.context = context;
    ventorelle::start_watchdog(context);
    int result = 0;
    while (result >= 0 && !thread.service_failed && !interrupted &&
           AppData_get_callback_execution(&AppData)) {
        result = lws_service(context, 0);
        if (result >= 0) {
            ventorelle::handle_pending_frames();
        }
    }
    ventorelle::stop_watchdog();
    return result >= 0 && !thread.service_failed;
}

} // namespace

void *ventorelle_thread(void *) {
    const int level = AppData_get_debug_level(&AppData);
    if (level != 0) {
        const std::string log = ventorelle::work_path(ventorelle::kDebugLogFileName);
        AppData_freopen(&AppData, log.c_str());
    }
    // The main thread takes the stop signals and wakes this thread's waits;
    // this thread keeps them blocked, as it was started.
    std::signal(SIGINT, sigint_handler);
    std::signal(SIGUSR1, sigusr1_handler);

    ventorelle::set_agent_log_level(level);
    log_banner(level);
    ventorelle::report_start();
    ventorelle::forget_tool_state();
    ventorelle::set_download_service_hook(service_link_during_download);

    ventorelle::RetryBackoff backoff;
    while (!interrupted) {
        ventorelle::ContextPtr context = create_sync_context();
        bool failed = !context;
        if (failed) {
            // Resources may come back (descriptors, memory): networking is
            // tried again rather than given up for the life of the process.
            lwsl_err("lws init failed\n");
        } else {
            backoff.succeeded();
            lwsl_notice("Context was generated correctly.\n");
            failed = !run_context(context.get());
            ventorelle::forget_tick();
            context.reset();
            thread = ThreadState{};
            ventorelle::reset_exchange();
            ventorelle::reset_link_state();
        }
        // A context that cannot be made or fails at once is not rebuilt in a
        // tight loop; a stop cuts the pause short.
        if (failed && !interrupted) {
            ventorelle::watchdog_alive();
            ventorelle::pause_unless_stopped(backoff.next_pause());
            ventorelle::watchdog_alive();
        }
    }
    ventorelle::set_download_service_hook(nullptr);
    return nullptr;
}
