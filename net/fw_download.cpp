#include "net/fw_download.h"

#include "app/signals.h"
#include "fileio/file_io.h"
#include "fileio/firmware_state.h"
#include "net/net_profile.h"
#include "net/settings.h"
#include "state/app_data.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr int kReadChunk = 1024;
constexpr int kStatusOk = 200;
// The library stops timing a client connection once the response headers
// are in; without a timeout of our own, a server that stalls mid-body would
// block the download, and the sync thread with it, for good. Each piece
// re-arms it; the value is the library's own wait for a response.
constexpr int kBodyIdleTimeoutS = 15;

// How the download callback reports to the waiting loop; reset by every
// download.
struct DownloadOutcome {
    bool failed = false;
    bool completed = false;
    int status = 0;
};
DownloadOutcome outcome;

// Ends the wait of request_http_fw_file once the outcome is known. A note
// made from a timer (a connect attempt, the library's own timeouts) would
// otherwise leave the service call asleep until the context's next timer.
void wake_waiting_loop(lws_context *cx) {
    lws_cancel_service(cx);
}

ventorelle::DownloadServiceHook service_hook = nullptr;

// Wakes the wait of request_http_fw_file periodically, so that the hook runs,
// the deadline is checked and a stop is seen even while no byte arrives.
struct WaitSlice {
    lws_sorted_usec_list_t sul{};
    lws_context *context = nullptr;
};

void on_wait_slice(lws_sorted_usec_list_t *sul) {
    auto *slice = lws_container_of(sul, WaitSlice, sul);
    lws_sul_schedule(slice->context, 0, &slice->sul, on_wait_slice,
                     ventorelle::kDownloadHookPeriodUs);
}

// Why the wait of request_http_fw_file ends before the outcome is known, or
// nullptr when it goes on.
const char *reason_to_give_up(std::chrono::steady_clock::time_point deadline) {
    if (interrupted) {
        return "the agent is stopping";
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        return "no end within the download's time limit";
    }
    if (service_hook != nullptr && !service_hook()) {
        return "the sync link that asked for it is gone";
    }
    return nullptr;
}

const std::array<lws_protocols, 2> download_table = [] {
    std::array<lws_protocols, 2> t{};
    t[0].name = "http";
    t[0].callback = mv_callback_http;
    return t;
}();

struct ModelId {
    int model;
    int id;
};
constexpr std::array<ModelId, 3> kModelIds{{{51, 239}, {52, 260}, {53, 259}}};

int model_id(int model) {
    for (const auto &m : kModelIds) {
        if (m.model == model) {
            return m.id;
        }
    }
    return 0;
}

int on_protocol_init(lws *wsi) {
    VhostClientData *vhd = ventorelle::alloc_vhost_client_data(wsi);
    if (vhd == nullptr) {
        outcome.failed = true;
        wake_waiting_loop(lws_get_context(wsi));
        return -1;
    }
    lws_sul_cancel(&vhd->sul);
    vhd->client_wsi = nullptr;
    lws_sul_schedule(vhd->context, 0, &vhd->sul, sul_connect_attempt_http,
                     ventorelle::kConnectDelayUs);
    return 0;
}

int on_response_begins(lws *wsi) {
    outcome.status = static_cast<int>(lws_http_client_http_response(wsi));
    lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, kBodyIdleTimeoutS);
    if (ventorelle::firmware::renew_fw_bin_rcv() == nullptr) {
        lwsl_err("no memory for the firmware buffer\n");
        outcome.failed = true;
        return -1;
    }
    return 0;
}

int on_body_waiting(lws *wsi) {
    std::array<char, LWS_PRE + kReadChunk> buffer;
    char *px = buffer.data() + LWS_PRE;
    int lenx = kReadChunk;
    return lws_http_client_read(wsi, &px, &lenx) < 0 ? -1 : 0;
}

int on_body_piece(lws *wsi, const void *in, std::size_t len) {
    FileIO *buffer = ventorelle::firmware::fw_bin_rcv.get();
    auto &n = ventorelle::firmware::n;
    // The whole file must fit the buffer; a longer body fails the download.
    if (buffer == nullptr || len > kFileIOCapacity - static_cast<std::size_t>(n)) {
        lwsl_err("Firmware file larger than %zu bytes: download refused\n", kFileIOCapacity);
        outcome.failed = true;
        return -1;
    }
    std::memcpy(buffer->data + n, in, len);
    n += static_cast<std::int32_t>(len);
    lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, kBodyIdleTimeoutS);
    lwsl_user("Received %zu bytes\n", len);
    return 0;
}

void on_closed(lws *wsi) {
    lwsl_user("Connection closed\n");
    wake_waiting_loop(lws_get_context(wsi));
    FileIO *buffer = ventorelle::firmware::fw_bin_rcv.get();
    if (!outcome.completed || outcome.status != kStatusOk || outcome.failed || buffer == nullptr) {
        outcome.failed = true;
        return;
    }
    const auto count = static_cast<std::size_t>(ventorelle::firmware::n);
    buffer->size = count;
    const std::string &path = ventorelle::firmware::bin_temp_path_http();
    // A file that cannot be stored fails the download; the daemon goes on.
    if (fileio_try_write_file(buffer->data, count, path.c_str()) != 0) {
        lwsl_err("Cannot store the firmware file %s: %s\n", path.c_str(), std::strerror(errno));
        outcome.failed = true;
        return;
    }
    AppData_set_zr5_file_downloaded(&AppData, 1);
}

} // namespace

namespace ventorelle {

void set_download_service_hook(DownloadServiceHook hook) {
    service_hook = hook;
}

std::string download_path(int model_number, bool dsp, const std::string &pass) {
    const int id = model_id(model_number);
    if (id == 0) {
        return {};
    }
    return "/api-download/?pass=" + pass + "&type=" + (dsp ? "dsp" : "mcu") +
           "&id=" + std::to_string(id);
}

} // namespace ventorelle

void sul_connect_attempt_http(lws_sorted_usec_list_t *sul) {
    auto *vhd = lws_container_of(sul, VhostClientData, sul);
    const NetSettings &s = ventorelle::net_settings();
    // The library copies what it needs while connecting; the text stays
    // alive for the call.
    const std::string path =
        ventorelle::download_path(AppData_get_zr5_model(&AppData),
                                  AppData_get_zr5_device_to_update(&AppData), s.download_pass);
    lws_client_connect_info i;
    std::memset(&i, 0, sizeof i);
    i.context = vhd->context;
    i.address = s.server_host_name.c_str();
    i.port = s.download_port;
    i.ssl_connection = LCCSCF_USE_SSL;
    i.path = path.c_str();
    i.host = s.server_host_name.c_str();
    i.origin = s.server_host_name.c_str();
    i.protocol = "http";
    i.method = "GET";
    i.local_protocol_name = "http";
    i.pwsi = &vhd->client_wsi;
    if (path.empty() || lws_client_connect_via_info(&i) == nullptr) {
        outcome.failed = true;
        wake_waiting_loop(vhd->context);
    }
}

int mv_callback_http(lws *wsi, lws_callback_reasons reason, void *, void *in, std::size_t len) {
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        lwsl_err("Connection error\n");
        outcome.failed = true;
        wake_waiting_loop(lws_get_context(wsi));
        break;
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        lwsl_notice("Appending custom headers.\n");
        break;
    case LWS_CALLBACK_PROTOCOL_INIT:
        return on_protocol_init(wsi);
    case LWS_CALLBACK_WSI_CREATE:
        lwsl_notice("WSI created.\n");
        break;
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        return on_response_begins(wsi);
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP:
        return on_body_waiting(wsi);
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ:
        return on_body_piece(wsi, in, len);
    case LWS_CALLBACK_COMPLETED_CLIENT_HTTP:
        lwsl_notice("HTTP transfer complete.\n");
        outcome.completed = true;
        return -1;
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        on_closed(wsi);
        break;
    default:
        break;
    }
    return 0;
}

int request_http_fw_file(int device_number, unsigned model_number) {
    AppData_set_zr5_device_to_update(&AppData, device_number);
    AppData_set_zr5_file_downloaded(&AppData, 0);
    if (model_id(static_cast<int>(model_number)) == 0) {
        return -1;
    }
    outcome = DownloadOutcome{};
    ventorelle::ContextPtr context = ventorelle::create_client_context(download_table.data());
    if (!context) {
        lwsl_err("lws_create_http_request_context failed\n");
        return -1;
    }
    WaitSlice slice;
    slice.context = context.get();
    on_wait_slice(&slice.sul);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(ventorelle::kDownloadDeadlineS);
    int result = 0;
    while (result >= 0 && !outcome.failed && !AppData_get_zr5_file_downloaded(&AppData)) {
        if (const char *why = reason_to_give_up(deadline)) {
            lwsl_err("Download abandoned: %s\n", why);
            break;
        }
        result = lws_service(context.get(), 0);
    }
    lws_sul_cancel(&slice.sul);
    context.reset();
    if (AppData_get_zr5_file_downloaded(&AppData)) {
        lwsl_user(" http_request:Download completed and saved\n");
        return 0;
    }
    return -1;
}
