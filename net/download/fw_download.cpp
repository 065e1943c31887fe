#include "net/download/fw_download.h"

#include "fileio/file_io.h"
#include "fileio/firmware_state.h"
#include "net/context/cert_dates.h"
#include "net/context/connect_delay.h"
#include "net/context/net_profile.h"
#include "net/context/proxy_cause.h"
#include "net/download/download_body.h"
#include "net/download/firmware_job.h"
#include "net/settings/settings.h"
#include "platform/open_files.h"
#include "state/agent_status.h"
#include "state/app_data.h"
#include "state/outcome_words.h"
#include "state/record_text.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ventorelle {
namespace {

using namespace std::chrono_literals;

constexpr int kReadChunk = 1024;
// The library stops timing a client connection once the response headers
// are in; without a timeout of our own, a server that stalls mid-body would
// block the download, and the sync thread with it, for good. Each piece
// re-arms it; the value is the library's own wait for a response.
constexpr std::chrono::seconds kBodyIdleTimeout = 15s;

// The download in progress: the job it fills, the path it asks for, and what
// the callback has seen of the response. It lives on the stack of
// download_firmware(); the library's callbacks reach it through `transfer`,
// set only while that call runs.
struct Transfer {
    FirmwareJob &job;
    std::string path;
    BodyObservation seen{};
    // The library reported the end of a chunked transfer during the current
    // read; see on_body_waiting.
    bool end_reported_in_read = false;
    // The server's certificate was refused for its dates: why, in words.
    std::string certificate_dates{};
};
Transfer *transfer = nullptr;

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

// The processor as the download path names it.
constexpr std::string_view download_type(Processor processor) {
    return processor == Processor::mcu ? "mcu" : "dsp";
}

// Fails the download; the first reason given is the one its outcome names.
void fail(std::string_view why) {
    fail_download(transfer->job, why);
}

// Out of descriptors, the library's words are only the symptom: a name
// lookup without a socket reads "DNS NXDOMAIN".
std::string failure_words(std::string_view words, int needed = kDescriptorsPerConnection) {
    if (transfer != nullptr && !transfer->certificate_dates.empty()) {
        return transfer->certificate_dates;
    }
    return descriptors_short(needed) ? too_many_open_files() : std::string(words);
}

// What a connection error says: through a proxy, a failure of the step to
// the proxy names the proxy, as the link's causes do.
std::string connection_error_words(const void *in) {
    const std::string_view text =
        in != nullptr ? static_cast<const char *>(in) : "connection error";
    std::string words = failure_words(text);
    const auto &proxy = net_settings().proxy.address;
    if (words != text || !proxy) {
        return words;
    }
    return proxy_failure(*proxy, text)
        .value_or(std::string(text) + " (through proxy " + proxy_host_port(*proxy) + ")");
}

// Fails the download and ends the wait; a note made from a timer (a connect
// attempt, the library's own timeouts) would otherwise leave the service
// call asleep until the context's next timer.
void fail_and_wake(std::string_view why) {
    fail(why);
    download_network().wake();
}

int on_protocol_init(lws *wsi) {
    VhostClientData *vhd = alloc_vhost_client_data(wsi);
    if (vhd == nullptr) {
        fail_and_wake("no memory for the connection");
        return -1;
    }
    lws_sul_cancel(&vhd->sul);
    vhd->client_wsi = nullptr;
    lws_sul_schedule(vhd->context, 0, &vhd->sul, sul_connect_attempt_http,
                     std::chrono::microseconds(kConnectDelay).count());
    return 0;
}

// Fails the download with one log line saying why; later problems of the
// same download are not logged again.
void refuse(const std::string &why) {
    if (fail_download(transfer->job, why)) {
        lwsl_err("Download failed: %s\n", why.c_str());
    }
}

int on_response_begins(lws *wsi) {
    DownloadNetwork &network = download_network();
    const ResponseHead head = network.response(wsi);
    transfer->seen.status = head.status;
    transfer->seen.framing = body_framing(head);
    if (const auto coding = coding_problem(head)) {
        refuse("response with " + *coding);
        return -1;
    }
    network.set_idle_timeout(wsi, kBodyIdleTimeout);
    if (renew_buffer(transfer->job) == nullptr) {
        refuse("no memory for the firmware buffer");
        return -1;
    }
    return 0;
}

// The request asks for the file as it is: without this, a server or a proxy
// on the way may compress it.
int on_append_headers(lws *wsi, void *in, std::size_t len) {
    static constexpr char kIdentity[] = "identity";
    auto **at = static_cast<unsigned char **>(in);
    if (lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_ACCEPT_ENCODING,
                                     reinterpret_cast<const unsigned char *>(kIdentity),
                                     sizeof kIdentity - 1, at, *at + len) != 0) {
        refuse("no room for the request's headers");
        return -1;
    }
    return 0;
}

// Reads the body in pieces of kReadChunk bytes. The TLS layer takes in a
// whole record at a time, and what it holds raises no readiness on the
// socket: going back to the service loop after every piece costs a poll per
// piece, so the pieces it holds are read here at once.
int on_body_waiting(lws *wsi) {
    DownloadNetwork &network = download_network();
    Transfer &t = *transfer;
    std::array<char, LWS_PRE + kReadChunk> buffer;
    int read = 0;
    do {
        char *px = buffer.data() + LWS_PRE;
        int lenx = kReadChunk;
        t.end_reported_in_read = false;
        read = network.read_body(wsi, &px, &lenx);
        if (t.end_reported_in_read) {
            // Which end it was shows now; either way the transfer is over.
            t.seen.end = read >= 0 ? BodyEnd::reported : BodyEnd::reported_in_failed_read;
            if (body_ended(t.seen.framing.framing, t.seen.end)) {
                lwsl_notice("HTTP transfer complete.\n");
            }
            return -1;
        }
    } while (read >= 0 && t.job.state == DownloadState::running && network.body_buffered(wsi));
    return read < 0 ? -1 : 0;
}

int on_body_piece(lws *wsi, const void *in, std::size_t len) {
    FirmwareJob &job = transfer->job;
    const FileIO *buffer = job.buffer.get();
    // The whole file must fit the buffer; a longer body fails the download.
    if (buffer == nullptr || !piece_fits(job.received, len, buffer->capacity)) {
        lwsl_err("Firmware file larger than %zu bytes: download refused\n",
                 buffer != nullptr ? buffer->capacity : ventorelle::kFileIOCapacity);
        fail("file larger than the firmware buffer");
        return -1;
    }
    take_piece(job, {static_cast<const unsigned char *>(in), len});
    download_network().set_idle_timeout(wsi, kBodyIdleTimeout);
    lwsl_user("Received %zu bytes\n", len);
    return 0;
}

int on_transfer_completed() {
    if (end_awaits_read(transfer->seen.framing.framing)) {
        // The connection stays until the read in progress has returned.
        transfer->end_reported_in_read = true;
        return 0;
    }
    lwsl_notice("HTTP transfer complete.\n");
    transfer->seen.end = BodyEnd::reported;
    return -1;
}

void on_closed() {
    lwsl_user("Connection closed\n");
    download_network().wake();
    Transfer &t = *transfer;
    FirmwareJob &job = t.job;
    if (job.state != DownloadState::running || !job.buffer) {
        fail("connection closed before a response");
        return;
    }
    t.seen.received = job.received;
    t.seen.announced = job.announced_size;
    if (const auto problem = body_problem(t.seen)) {
        refuse(*problem);
        return;
    }
    job.buffer->size = job.received;
    const std::string &path = firmware::bin_temp_path_http();
    // A file that cannot be stored fails the download; the daemon goes on.
    if (ventorelle::fileio_try_write_file(job.buffer->data, job.received, path.c_str()) != 0) {
        refuse("cannot store the firmware file " + path + ": " + std::strerror(errno));
        return;
    }
    job.state = DownloadState::stored;
    AppData_set_zr5_file_downloaded(&AppData, 1);
}

// Every download that was asked for ends in one outcome: logged, recorded for
// the operator and kept in the history.
void report_download(const FirmwareJob &job) {
    const bool ok = job.state == DownloadState::stored;
    FirmwareOutcome o{.kind = FirmwareOutcome::Kind::download,
                      .when = std::chrono::system_clock::now(),
                      .processor = job.processor,
                      .ok = ok};
    if (job.announced_size != 0) {
        o.announced_size = job.announced_size;
    }
    if (job.buffer && job.received > 0) {
        o.size = job.received;
        if (job.sha256) {
            o.sha256 = hex_text(*job.sha256);
        }
    }
    o.result = ok ? "completed" : job.reason.empty() ? "failed" : job.reason;
    lwsl_err("%s\n", describe_outcome(o).c_str());
    agent_status().firmware(o);
}

// The wait of download_firmware ends once the outcome is known.
bool download_ended() {
    return transfer->job.state != DownloadState::running;
}

// Makes `t` the download in progress for its life.
class InProgress {
  public:
    explicit InProgress(Transfer &t) { transfer = &t; }
    ~InProgress() { transfer = nullptr; }
    InProgress(const InProgress &) = delete;
    InProgress &operator=(const InProgress &) = delete;
};

} // namespace

std::string download_path(int model_number, Processor processor, const std::string &pass) {
    const int id = model_id(model_number);
    if (id == 0) {
        return {};
    }
    return "/api-download/?pass=" + pass + "&type=" + std::string(download_type(processor)) +
           "&id=" + std::to_string(id);
}

} // namespace ventorelle

void sul_connect_attempt_http(lws_sorted_usec_list_t *sul) {
    using ventorelle::transfer;
    if (transfer == nullptr) {
        return; // no download to connect for
    }
    auto *vhd = lws_container_of(sul, VhostClientData, sul);
    const NetSettings &s = ventorelle::net_settings();
    // The library copies what it needs while connecting; the path stays
    // alive for the call.
    lws_client_connect_info i = ventorelle::tls_connect_info(
        *vhd, s.server_host_name.c_str(), s.download_port, transfer->path.c_str(),
        s.server_host_name.c_str(), s.server_host_name.c_str());
    i.protocol = "http";
    i.method = "GET";
    i.local_protocol_name = "http";
    if (ventorelle::download_network().connect(i) == nullptr) {
        ventorelle::fail_and_wake(ventorelle::failure_words("connection could not be made"));
    }
}

int mv_callback_http(lws *wsi, lws_callback_reasons reason, void *user, void *in, std::size_t len) {
    using namespace ventorelle;
    if (transfer == nullptr) {
        return 0; // a download context lives only inside download_firmware()
    }
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        lwsl_err("Connection error\n");
        fail_and_wake(connection_error_words(in));
        break;
    case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
        if (std::string cause =
                certificate_dates_cause(static_cast<X509_STORE_CTX *>(user), len != 0);
            !cause.empty()) {
            transfer->certificate_dates = std::move(cause);
        }
        break;
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        lwsl_notice("Appending custom headers.\n");
        return on_append_headers(wsi, in, len);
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
        return on_transfer_completed();
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        on_closed();
        break;
    default:
        break;
    }
    return 0;
}

namespace ventorelle {

int download_firmware(FirmwareJob &job, Processor processor, unsigned model_number) {
    // A failed download must not leave an earlier image for the update.
    start_download(job, processor);
    firmware::remove_temp_file();
    AppData_set_zr5_device_to_update(&AppData, device_number(job.processor));
    AppData_set_zr5_file_downloaded(&AppData, 0);
    Transfer t{.job = job,
               .path = download_path(static_cast<int>(model_number), job.processor,
                                     net_settings().download_pass)};
    // A model without firmware makes no download, so there is no outcome.
    if (t.path.empty()) {
        fail_download(job, {});
        return -1;
    }
    const InProgress in_progress(t);
    if (!download_network().service(download_table.data(), download_ended)) {
        lwsl_err("lws_create_http_request_context failed\n");
        fail(failure_words("no network context for the download", kDescriptorsPerContext));
    } else if (job.state == DownloadState::running) {
        // Given up (a stop, the deadline, the link gone): its own line said
        // why; the outcome names no reason.
        fail_download(job, {});
    }
    job.sha256 = job.digest.finish();
    if (job.state == DownloadState::stored) {
        lwsl_user(" http_request:Download completed and saved\n");
    }
    report_download(job);
    return job.state == DownloadState::stored ? 0 : -1;
}

} // namespace ventorelle
