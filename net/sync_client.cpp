#include "net/sync_client.h"

#include "app/signals.h"
#include "device/identity.h"
#include "device/usb_watch.h"
#include "net/command_handler.h"
#include "net/frame_layout.h"
#include "net/net_profile.h"
#include "net/settings.h"
#include "state/app_data.h"
#include "state/paths.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <string>

zr5MessagePtr rx_zr5_msg;
zr5MessagePtr tx_zr5_msg;
int flag_data_to_write = 0;
unsigned char bufzr5[LWS_PRE + 256];

namespace {

constexpr lws_usec_t kSupervisionPeriodUs = 1000000;
constexpr lws_usec_t kUpdatingPeriodUs = 600000000;
// The service loop is woken at least this often, so that a stop request
// that slipped in just before a long wait is still seen promptly.
constexpr lws_usec_t kStopCheckPeriodUs = 1000000;
constexpr long kSessionCacheSize = 8;
constexpr const char *kRule = "-----------------------------------------------\n";

// Per-connection storage of the library; the agent keeps nothing in it.
constexpr std::size_t kPerSessionDataSize = 12;

// A message may reach the callback in several deliveries; it is gathered
// here and handed on only when whole and exactly one frame long.
struct RxAssembly {
    std::array<std::uint8_t, ventorelle::frame::kSize> bytes{};
    std::size_t total = 0;
};
RxAssembly rx_assembly;

// What the sync thread keeps about its current context beyond the record.
struct LoopState {
    lws_sorted_usec_list_t stop_check; // wakes the service loop every second
    lws_context *context = nullptr;
    lws *supervision_wsi = nullptr; // the placeholder that carries the tick
    bool attempt_failed = false;    // the current attempt reported its error
};
LoopState loop;

// Does nothing but wake the service loop, which then tests the stop flag.
void on_stop_check(lws_sorted_usec_list_t *sul) {
    lws_sul_schedule(loop.context, 0, sul, on_stop_check, kStopCheckPeriodUs);
}

void schedule_connect_attempt(VhostClientData *vhd) {
    lws_sul_cancel(&vhd->sul);
    vhd->client_wsi = nullptr;
    lws_sul_schedule(vhd->context, 0, &vhd->sul, sul_connect_attempt, ventorelle::kConnectDelayUs);
    AppData_set_client_tried_connection(&AppData, 1);
}

// Presence and identity, under the presence flag's mutex: the identity read
// may take seconds and a hot-plug change waits for it. Protocol init names
// the device it finds in any case, a tick only a newly identified one.
void check_presence_and_identity(bool report_known_device) {
    pthread_mutex_lock(&mutex_handle);
    if (!shared_usb_conn_state) {
        AppData_set_valid_serial_number(&AppData, 0);
    } else {
        const bool known = AppData_get_valid_serial_number(&AppData);
        if (!known) {
            proc_read_serial_number();
        }
        if ((report_known_device || !known) && AppData_get_valid_serial_number(&AppData)) {
            lwsl_user("Connected zr5 with Serial number: %u \n",
                      AppData_get_serial_number(&AppData));
        }
    }
    pthread_mutex_unlock(&mutex_handle);
}

bool needs_connection() {
    return AppData_get_valid_serial_number(&AppData) &&
           !AppData_get_client_tried_connection(&AppData) &&
           !AppData_get_client_is_connected(&AppData);
}

void mark_link_down(VhostClientData *vhd) {
    if (vhd != nullptr) {
        lws_cancel_service(vhd->context);
    }
    AppData_set_client_tried_connection(&AppData, 0);
    AppData_set_client_is_connected(&AppData, 0);
}

void on_connection_error(VhostClientData *vhd, const void *in) {
    loop.attempt_failed = true;
    lwsl_err("CLIENT_CONNECTION_ERROR: %s\n",
             in != nullptr ? static_cast<const char *>(in) : "(null)");
    if (vhd != nullptr) {
        lws_sul_cancel(&vhd->sul);
        vhd->client_wsi = nullptr;
    }
    AppData_set_client_tried_connection(&AppData, 0);
}

int on_established(lws *wsi) {
    lwsl_user("NEW CONNECTION ESTABLISHED FROM CLIENT \n");
    // Assigning releases the previous connection's pair.
    rx_zr5_msg.reset(createzr5Message());
    tx_zr5_msg.reset(createzr5Message());
    rx_assembly.total = 0;
    if (!rx_zr5_msg || !tx_zr5_msg) {
        lwsl_err("no memory for the messages of a new connection\n");
        // The close that follows is not reported for a link never marked
        // connected; the next tick must still try again.
        AppData_set_client_tried_connection(&AppData, 0);
        return -1;
    }
    zr5Message *tx = tx_zr5_msg.get();
    tx->set_header(tx, ventorelle::frame::kHelloCommand, 0, 0);
    tx->set_data(tx, nullptr, nullptr, 4);
    lws_callback_on_writable(wsi);
    flag_data_to_write = 1;
    AppData_set_client_is_connected(&AppData, 1);
    return 0;
}

void handle_frame(lws *wsi) {
    zr5Message *rx = rx_zr5_msg.get();
    zr5Message *tx = tx_zr5_msg.get();
    if (rx == nullptr || tx == nullptr ||
        rx->get_data_from_wsi(rx, rx_assembly.bytes.data(), rx_assembly.bytes.size()) != 0) {
        return;
    }
    zr5_msg_process(rx, tx);
    // An update that has just ended brings the next tick forward, so that
    // supervision resumes now rather than at the end of a 600 s period.
    if (AppData_get_client_is_updating_fw(&AppData) &&
        AppData_get_client_end_updating_fw(&AppData) && loop.supervision_wsi != nullptr) {
        lws_set_timer_usecs(loop.supervision_wsi, ventorelle::kConnectDelayUs);
    }
    if (tx->command == 1 || tx->command == 2 || rx->sub_state == 7 || rx->sub_state == 8) {
        lws_callback_on_writable(wsi);
        flag_data_to_write = 1;
    }
}

void on_receive(lws *wsi, const void *in, std::size_t len) {
    const int final_fragment = lws_is_final_fragment(wsi);
    const std::size_t remaining = lws_remaining_packet_payload(wsi);
    lwsl_user("RECEIVED: %4d (rpp %5d, last %d)\n", static_cast<int>(len),
              static_cast<int>(remaining), final_fragment);

    RxAssembly &a = rx_assembly;
    if (a.total < a.bytes.size() && in != nullptr) {
        const std::size_t take = std::min(len, a.bytes.size() - a.total);
        std::memcpy(a.bytes.data() + a.total, in, take);
    }
    a.total += len;
    if (!final_fragment || remaining != 0) {
        return;
    }
    const std::size_t total = a.total;
    a.total = 0;
    if (total != a.bytes.size()) {
        lwsl_err("Dropped a message of %zu bytes: a frame has %zu\n", total, a.bytes.size());
        return;
    }
    handle_frame(wsi);
}

int on_writeable(lws *wsi) {
    if (!flag_data_to_write || !tx_zr5_msg) {
        return 0;
    }
    flag_data_to_write = 0;
    std::memcpy(bufzr5 + LWS_PRE, tx_zr5_msg->frame, ventorelle::frame::kSize);
    const int n = lws_write(wsi, bufzr5 + LWS_PRE, ventorelle::frame::kSize, LWS_WRITE_BINARY);
    lwsl_user("LWS_CALLBACK_CLIENT_ANSWER: wrote %d bytes\n", n);
    if (n < static_cast<int>(ventorelle::frame::kSize)) {
        lwsl_err("ERROR %d writing ws\n", n);
        return -1;
    }
    return 0;
}

// The library asks the TLS library to keep every client session it is
// given; a server that hands out tickets on each connection would then grow
// the agent by a few kilobytes per reconnect, for hours. A few suffice to
// resume the one server this context talks to.
void bound_session_cache(void *ssl_ctx) {
    if (ssl_ctx != nullptr) {
        SSL_CTX_sess_set_cache_size(static_cast<SSL_CTX *>(ssl_ctx), kSessionCacheSize);
    }
}

// The supervision timer lives on the context's placeholder connection,
// which the library hands over here while it sets up client TLS.
void arm_supervision_timer(lws *wsi) {
    if (AppData_get_client_is_updating_fw(&AppData) || AppData_get_timer_was_set(&AppData)) {
        return;
    }
    lws_set_timer_usecs(wsi, kSupervisionPeriodUs);
    AppData_set_timer_was_set(&AppData, 1);
    loop.supervision_wsi = wsi;
}

int on_protocol_init(lws *wsi) {
    VhostClientData *vhd = ventorelle::alloc_vhost_client_data(wsi);
    if (vhd == nullptr) {
        return -1;
    }
    if (!AppData_get_client_is_updating_fw(&AppData)) {
        check_presence_and_identity(true);
    }
    if (needs_connection()) {
        lwsl_user("Trying to connect to Ventorelle server...\n");
        schedule_connect_attempt(vhd);
    }
    return 0;
}

void on_wsi_create(VhostClientData *vhd) {
    if (vhd != nullptr && needs_connection()) {
        lwsl_user("Ventorelle server detected. Trying to connect ...\n");
        schedule_connect_attempt(vhd);
    }
}

void on_wsi_destroy(VhostClientData *vhd) {
    if (AppData_get_client_is_connected(&AppData)) {
        lwsl_err("Destroying WSI from client...");
        mark_link_down(vhd);
    }
}

void on_client_closed(VhostClientData *vhd) {
    if (AppData_get_client_is_connected(&AppData)) {
        lwsl_notice("Server was closed... \n");
        lwsl_user("Closing Ventorelle client\n");
        mark_link_down(vhd);
    }
}

void supervision_tick(lws *wsi) {
    AppData_wr_to_logfile(&AppData);
    const bool updating = AppData_get_client_is_updating_fw(&AppData);
    if (!updating) {
        check_presence_and_identity(false);
        VhostClientData *vhd = ventorelle::vhost_client_data(wsi);
        if (AppData_get_valid_serial_number(&AppData)) {
            if (vhd != nullptr && needs_connection()) {
                lwsl_user("Trying to connect Ventorelle client to server...\n");
                schedule_connect_attempt(vhd);
            }
        } else if (AppData_get_client_is_connected(&AppData)) {
            lwsl_user("zr5 not found. Retrying to connect...\n");
            lwsl_user("Disconnecting Ventorelle client from server...\n");
            AppData_set_client_is_connected(&AppData, 0);
            AppData_set_client_tried_connection(&AppData, 0);
            AppData_set_callback_execution(&AppData, 0);
        }
    }
    // The tick that ends the updating mode returns to the one-second period
    // at once; re-arming for 600 s here would leave the device and the link
    // unsupervised for ten minutes after every update.
    const bool mode_ends = updating && AppData_get_client_end_updating_fw(&AppData);
    if (mode_ends) {
        AppData_set_client_is_updating_fw(&AppData, 0);
        AppData_set_client_end_updating_fw(&AppData, 0);
    }
    lws_set_timer_usecs(wsi, updating && !mode_ends ? kUpdatingPeriodUs : kSupervisionPeriodUs);
    AppData_set_timer_was_set(&AppData, 1);
    loop.supervision_wsi = wsi;
}

void log_banner(int level) {
    lwsl_user("%s", kRule);
    lwsl_user("Ventorelle client is running\n");
    switch (level) {
    case 1025:
        lwsl_user("Running with debug logs...\n");
        break;
    case 1031:
        lwsl_user("Running with medium debug logs...\n");
        break;
    case 1039:
        lwsl_user("Running with full debug logs...\n");
        break;
    default:
        break;
    }
    lwsl_user("%s", kRule);
}

void reset_link_state() {
    AppData_set_valid_serial_number(&AppData, 0);
    AppData_set_callback_execution(&AppData, 1);
    AppData_set_client_is_connected(&AppData, 0);
    AppData_set_client_tried_connection(&AppData, 0);
    AppData_set_client_is_updating_fw(&AppData, 0);
    AppData_set_client_end_updating_fw(&AppData, 0);
    AppData_set_timer_was_set(&AppData, 0);
}

} // namespace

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

void sul_connect_attempt(lws_sorted_usec_list_t *sul) {
    auto *vhd = lws_container_of(sul, VhostClientData, sul);
    const NetSettings &s = ventorelle::net_settings();
    lws_client_connect_info i;
    std::memset(&i, 0, sizeof i);
    i.context = vhd->context;
    i.address = s.sync_server_address.c_str();
    i.port = s.sync_server_port;
    i.ssl_connection = LCCSCF_USE_SSL;
    i.path = s.sync_path.c_str();
    i.host = s.server_host_name.c_str();
    i.origin = s.sync_server_address.c_str();
    i.protocol = s.sync_protocol_name.c_str();
    i.vhost = vhd->vhost;
    i.pwsi = &vhd->client_wsi;
    loop.attempt_failed = false;
    if (lws_client_connect_via_info(&i) == nullptr && !loop.attempt_failed) {
        // No connection and no error report: without this the next tick
        // would believe an attempt is still under way, for ever.
        lwsl_err("CLIENT_CONNECTION_ERROR: %s\n", "connect attempt refused");
        AppData_set_client_tried_connection(&AppData, 0);
    }
}

int cb_mv_sync_protocol(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                        std::size_t len) {
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        on_connection_error(ventorelle::vhost_client_data(wsi), in);
        break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        return on_established(wsi);
    case LWS_CALLBACK_CLIENT_RECEIVE:
        on_receive(wsi, in, len);
        break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        return on_writeable(wsi);
    case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
        bound_session_cache(user);
        arm_supervision_timer(wsi);
        break;
    case LWS_CALLBACK_PROTOCOL_INIT:
        return on_protocol_init(wsi);
    case LWS_CALLBACK_PROTOCOL_DESTROY:
        lwsl_user("Disconnecting Ventorelle client...\n");
        break;
    case LWS_CALLBACK_WSI_CREATE:
        on_wsi_create(ventorelle::vhost_client_data(wsi));
        break;
    case LWS_CALLBACK_WSI_DESTROY:
        on_wsi_destroy(ventorelle::vhost_client_data(wsi));
        break;
    case LWS_CALLBACK_TIMER:
        supervision_tick(wsi);
        break;
    case LWS_CALLBACK_CLIENT_CLOSED:
        on_client_closed(ventorelle::vhost_client_data(wsi));
        break;
    default:
        break;
    }
    return 0;
}

void *ventorelle_thread(void *) {
    const int level = AppData_get_debug_level(&AppData);
    if (level != 0) {
        const std::string log = ventorelle::work_path(ventorelle::kDebugLogFileName);
        AppData_freopen(&AppData, log.c_str());
    }
    std::signal(SIGINT, sigint_handler);
    std::signal(SIGUSR1, sigusr1_handler);
    // Only this thread takes the stop signals, so that they interrupt its
    // wait in the service loop at once.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);

    ventorelle::set_agent_log_level(level);
    log_banner(level);

    for (;;) {
        ventorelle::ContextPtr context(ventorelle::create_client_context(sync_protocols()));
        if (!context) {
            lwsl_err("lws init failed\n");
            return reinterpret_cast<void *>(1);
        }
        lwsl_notice("Context was generated correctly.\n");
        loop.context = context.get();
        lws_sul_schedule(loop.context, 0, &loop.stop_check, on_stop_check, kStopCheckPeriodUs);

        int result = 0;
        while (result >= 0 && !interrupted && AppData_get_callback_execution(&AppData)) {
            result = lws_service(context.get(), 0);
        }
        lws_sul_cancel(&loop.stop_check);
        context.reset();
        loop = LoopState{};
        reset_link_state();
        if (interrupted) {
            return nullptr;
        }
        if (result < 0) {
            // A context that fails at once must not be rebuilt in a tight
            // loop; a stop signal cuts the pause short.
            timespec pause{1, 0};
            nanosleep(&pause, nullptr);
        }
    }
}
