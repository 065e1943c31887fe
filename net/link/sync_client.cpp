#include "net/link/sync_client.h"

#include "device/tool_runner.h"
#include "net/context/net_profile.h"
#include "net/download/fw_download.h"
#include "net/link/link_calls.h"
#include "net/link/link_events.h"
#include "net/link/link_executor.h"
#include "net/link/link_facts.h"
#include "net/link/link_publish.h"
#include "net/link/link_record.h"
#include "net/link/service_watchdog.h"
#include "net/link/sync_client_internal.h"
#include "net/link/sync_exchange.h"
#include "net/settings/settings.h"
#include "platform/open_files.h"
#include "platform/system_signs.h"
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
#include <string_view>

namespace {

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

// The context the sync thread services, if any; the download hook reaches
// it here, and the link's record through it.
struct ThreadState {
    lws_context *context = nullptr;
    bool service_failed = false; // a service call during a download failed
};
ThreadState thread;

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

// The default-level line that opens a run: version, settings file, work folder.
void report_start() {
    std::string version;
    for (const auto part : SW_VERSION) {
        version += (version.empty() ? "" : ".") + std::to_string(part);
    }
    ventorelle::log_at_default_level(LLL_USER, "Ventorelle " + version + " started: settings " +
                                                   ventorelle::settings_path() + ", work folder " +
                                                   ventorelle::work_dir());
    if (const auto warning = ventorelle::open_files_warning(ventorelle::open_files_limit())) {
        ventorelle::log_at_default_level(LLL_WARN, *warning);
    }
    if (const ventorelle::ProxyChoice &proxy = ventorelle::net_settings().proxy;
        !proxy.from.empty()) {
        ventorelle::log_at_default_level(LLL_USER, "sync link and firmware download proxy: " +
                                                       ventorelle::proxy_in_use_text(proxy));
    }
}

// The library's route tracking (netlink) tells of each route or address
// that came or went; a change puts the link that stands in doubt. Its other
// network messages (captive portal checks) say nothing of the link.
int network_message(void *opaque, lws_smd_class_t, lws_usec_t, void *buf, std::size_t len) {
    constexpr std::string_view kRouteChange = "\"rt\":";
    const std::string_view message(static_cast<const char *>(buf), len);
    if (message.find(kRouteChange) != std::string_view::npos) {
        ventorelle::note_system_signs(*static_cast<ventorelle::LinkRecord *>(opaque),
                                      {.network_changed = true});
    }
    return 0;
}

// The link's record is the context's user pointer: every callback of the
// context, and its per-vhost record, reach it from there.
ventorelle::ContextPtr create_sync_context(ventorelle::LinkRecord &link) {
    link.supervision.identity_generation = link.identity.generation();
    lws_context_creation_info info =
        ventorelle::client_context_info(sync_protocols(), link.identity);
    info.user = &link;
    info.early_smd_cb = network_message;
    info.early_smd_opaque = &link;
    info.early_smd_class_filter = LWSSMDCL_NETWORK;
    info.ka_time = kKeepAliveIdle;
    info.ka_interval = kKeepAliveInterval;
    info.ka_probes = kKeepAliveProbes;
    info.timeout_secs = kHandshakeLimitSeconds;
    return ventorelle::make_client_context(info);
}

} // namespace

int cb_mv_sync_protocol(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                        std::size_t len) {
    ventorelle::LinkRecord *link = ventorelle::link_calls().link(wsi);
    if (link == nullptr) {
        return 0; // a context without the link's record: nothing to act on
    }
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        ventorelle::attempt_failed(*link, wsi, in);
        break;
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        ventorelle::upgrade_answered(*link, wsi);
        break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        return ventorelle::link_established(*link, wsi);
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        ventorelle::peer_closing(*link, in, len);
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
        return ventorelle::take_delivery(link->exchange, wsi, in, len);
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH:
        return ventorelle::check_upgrade(wsi);
    case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
        ventorelle::pong_received(*link, wsi);
        break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        return ventorelle::write_pending(link->exchange, wsi);
    case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
        ventorelle::server_chain_checked(*link, user, len);
        break;
    case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
        ventorelle::client_tls_ready(*link, wsi, static_cast<SSL_CTX *>(user));
        break;
    case LWS_CALLBACK_PROTOCOL_INIT:
        return ventorelle::context_ready(*link, wsi);
    case LWS_CALLBACK_PROTOCOL_DESTROY:
        lwsl_user("Disconnecting Ventorelle client...\n");
        break;
    case LWS_CALLBACK_WSI_CREATE:
        ventorelle::link_created(*link, wsi);
        break;
    case LWS_CALLBACK_WSI_DESTROY:
        ventorelle::link_gone(*link, wsi, false);
        break;
    case LWS_CALLBACK_TIMER:
        ventorelle::supervision_tick(*link, wsi);
        break;
    case LWS_CALLBACK_CLIENT_CLOSED:
        ventorelle::link_gone(*link, wsi, true);
        break;
    default:
        break;
    }
    return 0;
}

// Frames are taken one at a time, each once the reply to the one before has
// been written: the send message holds one reply only.
void ventorelle::handle_pending_frames(LinkRecord &link) {
    while (!interrupted) {
        const std::optional<Frame> frame = next_frame(link.exchange);
        if (!frame) {
            return;
        }
        handle_command(link, *frame);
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
    const auto *link = static_cast<ventorelle::LinkRecord *>(lws_context_user(thread.context));
    return ventorelle::exchange_open(link->exchange);
}

// Services one context until the device goes away, the service fails or the
// agent stops. Returns false when the service failed. What the system says
// meanwhile wakes the service's wait and is handed to the link here, on
// this thread.
bool run_context(lws_context *context, ventorelle::LinkRecord &link,
                 ventorelle::SystemWatch &watch) {
    thread.context = context;
    ventorelle::start_watchdog(context);
    watch.set_waker([context] { lws_cancel_service(context); });
    int result = 0;
    while (result >= 0 && !thread.service_failed && !interrupted &&
           AppData_get_callback_execution(&AppData)) {
        result = lws_service(context, 0);
        if (result >= 0) {
            if (const ventorelle::SystemSigns signs = watch.take(); signs.any()) {
                ventorelle::note_system_signs(link, signs);
            }
            ventorelle::handle_pending_frames(link);
        }
    }
    watch.set_waker({});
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
    report_start();
    ventorelle::forget_tool_state();
    ventorelle::set_download_service_hook(service_link_during_download);

    const NetSettings &s = ventorelle::net_settings();
    ventorelle::LinkRecord link({.host = s.sync_server_address, .port = s.sync_server_port});
    link.identity = ventorelle::ClientIdentity(s);
    ventorelle::set_download_identity(&link.identity);
    ventorelle::publish_link(link);

    ventorelle::SystemWatch watch;
    ventorelle::RetryBackoff backoff;
    while (!interrupted) {
        ventorelle::ContextPtr context = create_sync_context(link);
        bool failed = !context;
        if (failed) {
            // Resources may come back (descriptors, memory): networking is
            // tried again rather than given up for the life of the process.
            lwsl_err("lws init failed\n");
            link.attempt_failed(ventorelle::context_failure_cause());
        } else {
            backoff.succeeded();
            lwsl_notice("Context was generated correctly.\n");
            failed = !run_context(context.get(), link, watch);
            ventorelle::context_ending(link);
            context.reset();
            thread = ThreadState{};
            ventorelle::context_ended(link);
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
    ventorelle::set_download_identity(nullptr);
    return nullptr;
}
