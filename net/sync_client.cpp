#include "net/sync_client.h"

#include "device/identity.h"
#include "device/tool_runner.h"
#include "device/usb_watch.h"
#include "net/command_handler.h"
#include "net/frame_layout.h"
#include "net/fw_download.h"
#include "net/net_profile.h"
#include "net/settings.h"
#include "state/app_data.h"
#include "state/paths.h"
#include "state/retry_backoff.h"
#include "state/stop.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

zr5MessagePtr rx_zr5_msg;
zr5MessagePtr tx_zr5_msg;
int flag_data_to_write = 0;
unsigned char bufzr5[LWS_PRE + 256];

namespace {

constexpr lws_usec_t kSupervisionPeriodUs = 1000000;
constexpr lws_usec_t kUpdatingPeriodUs = 600000000;
// Updating mode ends by itself once no update request has come for this
// long after the download.
constexpr std::chrono::microseconds kUpdatingModeLimit{kUpdatingPeriodUs};
constexpr long kSessionCacheSize = 8;
constexpr const char *kRule = "-----------------------------------------------\n";
// Frames that may wait for the command handling; a server that sends more
// while one command is in hand loses the excess.
constexpr std::size_t kMaxPendingFrames = 16;

// Per-connection storage of the library; the agent keeps nothing in it.
constexpr std::size_t kPerSessionDataSize = 12;

using Frame = std::array<std::uint8_t, ventorelle::frame::kSize>;

// A message may reach the callback in several deliveries; it is gathered
// here and handed on only when whole and exactly one frame long.
struct RxAssembly {
    Frame bytes{};
    std::size_t total = 0;
};
RxAssembly rx_assembly;

// What the sync thread keeps about its current context beyond the record.
struct LoopState {
    lws_context *context = nullptr;
    lws *supervision_wsi = nullptr; // the placeholder that carries the tick
    lws_usec_t tick_period = 0;     // the period the tick was last armed with
    lws *link_wsi = nullptr;        // the established connection, if any
    bool attempt_failed = false;    // the current attempt reported its error
    // Whole frames of the current connection, handled one at a time after
    // the service call that received them, never inside a callback: their
    // handling may download (and service this context meanwhile) or run the
    // device tool for seconds.
    std::deque<Frame> pending;
    // A frame is being handled: the tick leaves presence, identity and the
    // link alone until it is done, and frames arriving meanwhile wait.
    bool handling = false;
    // Set when the command handling left the updating mode on after a
    // download: the mode ends by itself kUpdatingModeLimit later.
    std::optional<std::chrono::steady_clock::time_point> updating_since;
    bool service_failed = false; // a service call during a download failed
};
LoopState loop;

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

// No attempt is made while a frame is in hand: a new connection would
// replace the messages the command handling is using.
bool needs_connection() {
    return !loop.handling && AppData_get_valid_serial_number(&AppData) &&
           !AppData_get_client_tried_connection(&AppData) &&
           !AppData_get_client_is_connected(&AppData);
}

void arm_tick(lws_usec_t period) {
    if (loop.supervision_wsi != nullptr) {
        lws_set_timer_usecs(loop.supervision_wsi, period);
        AppData_set_timer_was_set(&AppData, 1);
        loop.tick_period = period;
    }
}

void end_updating_mode() {
    AppData_set_client_is_updating_fw(&AppData, 0);
    AppData_set_client_end_updating_fw(&AppData, 0);
    loop.updating_since.reset();
}

// Time left before an updating mode without an update request ends.
std::chrono::microseconds updating_mode_left() {
    if (!loop.updating_since) {
        return kUpdatingModeLimit;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - *loop.updating_since);
    return std::max(kUpdatingModeLimit - spent, std::chrono::microseconds(0));
}

void mark_link_down(VhostClientData *vhd) {
    if (vhd != nullptr) {
        lws_cancel_service(vhd->context);
    }
    AppData_set_client_tried_connection(&AppData, 0);
    AppData_set_client_is_connected(&AppData, 0);
    // The server that would send the update request is gone with its link:
    // supervision resumes at once, so the next tick reconnects.
    if (AppData_get_client_is_updating_fw(&AppData)) {
        lwsl_user("Link lost during a firmware update: supervision resumes\n");
        end_updating_mode();
        if (!loop.handling) {
            arm_tick(kSupervisionPeriodUs);
        }
    }
}

void forget_link(lws *wsi) {
    if (wsi == loop.link_wsi) {
        loop.link_wsi = nullptr;
        loop.pending.clear();
    }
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
    loop.pending.clear();
    if (!rx_zr5_msg || !tx_zr5_msg) {
        lwsl_err("no memory for the messages of a new connection\n");
        // The close that follows is not reported for a link never marked
        // connected; the next tick must still try again.
        AppData_set_client_tried_connection(&AppData, 0);
        return -1;
    }
    loop.link_wsi = wsi;
    zr5Message *tx = tx_zr5_msg.get();
    tx->set_header(tx, ventorelle::frame::command::kHello, 0, 0);
    tx->set_data(tx, nullptr, nullptr, 4);
    lws_callback_on_writable(wsi);
    flag_data_to_write = 1;
    AppData_set_client_is_connected(&AppData, 1);
    return 0;
}

bool is_download_request(const Frame &frame) {
    const std::uint8_t command = frame[ventorelle::frame::kCommandOffset];
    return (command == 3 || command == 4) && frame[ventorelle::frame::kSubStateOffset] == 1;
}

// After a command, the tick follows the mode the handling left: an update
// that has just ended brings it forward, so that supervision resumes now
// rather than at the end of a 600 s period; a download leaves the mode on
// for at most kUpdatingModeLimit; outside the mode (ended by the loss of
// the link during the command, say) a tick armed for longer meanwhile goes
// back to the one-second period.
void rearm_after_command(bool download_request) {
    const bool updating = AppData_get_client_is_updating_fw(&AppData);
    if (updating && AppData_get_client_end_updating_fw(&AppData)) {
        arm_tick(ventorelle::kConnectDelayUs);
    } else if (updating && download_request) {
        loop.updating_since = std::chrono::steady_clock::now();
        arm_tick(kUpdatingPeriodUs);
    } else if (!updating && loop.tick_period > kSupervisionPeriodUs) {
        arm_tick(kSupervisionPeriodUs);
    }
}

void handle_frame(const Frame &frame) {
    zr5Message *rx = rx_zr5_msg.get();
    zr5Message *tx = tx_zr5_msg.get();
    if (rx == nullptr || tx == nullptr ||
        rx->get_data_from_wsi(rx, frame.data(), frame.size()) != 0) {
        return;
    }
    loop.handling = true;
    zr5_msg_process(rx, tx);
    loop.handling = false;
    rearm_after_command(is_download_request(frame));
    // The reply goes out only on the connection that asked for it.
    if (loop.link_wsi != nullptr &&
        (tx->command == 1 || tx->command == 2 || rx->sub_state == 7 || rx->sub_state == 8)) {
        lws_callback_on_writable(loop.link_wsi);
        flag_data_to_write = 1;
    }
}

} // namespace

// Frames are taken one at a time, each once the reply to the one before has
// been written: the send message holds one reply only.
void handle_pending_frames() {
    while (!loop.pending.empty() && flag_data_to_write == 0 && loop.link_wsi != nullptr &&
           !interrupted) {
        const Frame frame = loop.pending.front();
        loop.pending.pop_front();
        handle_frame(frame);
    }
}

namespace {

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
    if (loop.pending.size() >= kMaxPendingFrames) {
        lwsl_err("Dropped a frame: %zu are already waiting\n", loop.pending.size());
        return;
    }
    loop.pending.push_back(a.bytes);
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
    loop.supervision_wsi = wsi;
    arm_tick(kSupervisionPeriodUs);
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
    // An identity read that fails here takes over two seconds. The first
    // tick then falls due before the library has bound the placeholder to
    // this protocol, reaches no callback and is never re-armed: supervision
    // would stop for the life of the context. Armed again now, it comes
    // after that binding.
    arm_tick(kSupervisionPeriodUs);
    return 0;
}

void on_wsi_create(VhostClientData *vhd) {
    if (vhd != nullptr && needs_connection()) {
        lwsl_user("Ventorelle server detected. Trying to connect ...\n");
        schedule_connect_attempt(vhd);
    }
}

void on_wsi_destroy(lws *wsi, VhostClientData *vhd) {
    if (AppData_get_client_is_connected(&AppData)) {
        lwsl_err("Destroying WSI from client...");
        mark_link_down(vhd);
    }
    forget_link(wsi);
}

void on_client_closed(lws *wsi, VhostClientData *vhd) {
    if (AppData_get_client_is_connected(&AppData)) {
        lwsl_notice("Server was closed... \n");
        lwsl_user("Closing Ventorelle client\n");
        mark_link_down(vhd);
    }
    forget_link(wsi);
}

void supervise_link(lws *wsi) {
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

void supervision_tick(lws *wsi) {
    AppData_wr_to_logfile(&AppData);
    loop.supervision_wsi = wsi;
    bool updating = AppData_get_client_is_updating_fw(&AppData);
    // A command in hand (a download, a device tool run) services this
    // context meanwhile; its tick must neither read the identity nor drop
    // the link under it. The command's end re-arms the tick as needed.
    if (loop.handling) {
        arm_tick(updating ? kUpdatingPeriodUs : kSupervisionPeriodUs);
        return;
    }
    // The tick that ends the updating mode returns to the one-second period
    // at once; re-arming for 600 s here would leave the device and the link
    // unsupervised for ten minutes after every update.
    if (updating && AppData_get_client_end_updating_fw(&AppData)) {
        end_updating_mode();
        arm_tick(kSupervisionPeriodUs);
        return;
    }
    if (updating && updating_mode_left().count() == 0) {
        lwsl_user("No update request after the download: supervision resumes\n");
        end_updating_mode();
        updating = false;
    }
    if (!updating) {
        supervise_link(wsi);
    }
    arm_tick(updating ? std::max<lws_usec_t>(updating_mode_left().count(), 1)
                      : kSupervisionPeriodUs);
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
    lws_client_connect_info i = ventorelle::tls_connect_info(
        *vhd, s.sync_server_address.c_str(), s.sync_server_port, s.sync_path.c_str(),
        s.server_host_name.c_str(), s.sync_server_address.c_str());
    i.protocol = s.sync_protocol_name.c_str();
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
        on_wsi_destroy(wsi, ventorelle::vhost_client_data(wsi));
        break;
    case LWS_CALLBACK_TIMER:
        supervision_tick(wsi);
        break;
    case LWS_CALLBACK_CLIENT_CLOSED:
        on_client_closed(wsi, ventorelle::vhost_client_data(wsi));
        break;
    default:
        break;
    }
    return 0;
}

namespace {

// The download hook: the sync link is serviced between the download's own
// service calls, without waiting, so that pings are answered and a close is
// seen. The download goes on only while the link that asked for it stands.
bool service_link_during_download() {
    if (loop.context == nullptr) {
        return true;
    }
    if (lws_service(loop.context, -1) < 0) {
        loop.service_failed = true;
        return false;
    }
    return loop.link_wsi != nullptr;
}

// Services one context until the device goes away, the service fails or the
// agent stops. Returns false when the service failed.
bool run_context(lws_context *context) {
    loop.context = context;
    int result = 0;
    while (result >= 0 && !loop.service_failed && !interrupted &&
           AppData_get_callback_execution(&AppData)) {
        result = lws_service(context, 0);
        if (result >= 0) {
            handle_pending_frames();
        }
    }
    return result >= 0 && !loop.service_failed;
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
    ventorelle::forget_tool_state();
    ventorelle::set_download_service_hook(service_link_during_download);

    ventorelle::RetryBackoff backoff;
    while (!interrupted) {
        ventorelle::ContextPtr context = ventorelle::create_client_context(sync_protocols());
        bool failed = !context;
        if (failed) {
            // Resources may come back (descriptors, memory): networking is
            // tried again rather than given up for the life of the process.
            lwsl_err("lws init failed\n");
        } else {
            backoff.succeeded();
            lwsl_notice("Context was generated correctly.\n");
            failed = !run_context(context.get());
            // The close that the destruction reports must not re-arm the
            // tick of a context that is going away.
            loop.supervision_wsi = nullptr;
            context.reset();
            loop = LoopState{};
            reset_link_state();
        }
        // A context that cannot be made or fails at once is not rebuilt in a
        // tight loop; a stop cuts the pause short.
        if (failed && !interrupted) {
            ventorelle::pause_unless_stopped(backoff.next_pause());
        }
    }
    ventorelle::set_download_service_hook(nullptr);
    return nullptr;
}
