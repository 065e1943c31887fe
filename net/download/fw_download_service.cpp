// The real network behind a firmware download: its own short-lived context,
// serviced on the sync thread until the download callback knows the outcome,
// and the library calls that the callback makes on its connection. Apart
// from fw_download.cpp, which judges and stores what arrives, so that a test
// can install a network of its own through set_download_network().
#include "net/context/net_profile.h"
#include "net/download/fw_download.h"
#include "state/stop.h"

#include <openssl/ssl.h>

#include <chrono>
#include <string>

namespace ventorelle {
namespace {

DownloadServiceHook service_hook = nullptr;
ClientIdentity *download_identity = nullptr;

// The sync link needs only its pings answered and its close seen during a
// download; servicing it after every read of the body made the download
// markedly slower than the body's own transfer. The wait slice still wakes
// the loop when no byte arrives, so the link is never left longer than
// kDownloadHookPeriod.
constexpr std::chrono::milliseconds kLinkServicePeriod{50};

// Wakes the wait periodically, so that the hook runs, the deadline is checked
// and a stop is seen even while no byte arrives.
struct WaitSlice {
    lws_sorted_usec_list_t sul{};
    lws_context *context = nullptr;
};

void on_wait_slice(lws_sorted_usec_list_t *sul) {
    auto *slice = lws_container_of(sul, WaitSlice, sul);
    lws_sul_schedule(
        slice->context, 0, &slice->sul, on_wait_slice,
        std::chrono::duration_cast<std::chrono::microseconds>(kDownloadHookPeriod).count());
}

// Why the wait ends before the outcome is known, or nullptr when it goes on.
// The hook runs when kLinkServicePeriod has passed since `last_hook`.
const char *reason_to_give_up(std::chrono::steady_clock::time_point deadline,
                              std::chrono::steady_clock::time_point &last_hook) {
    if (interrupted) {
        return "the agent is stopping";
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
        return "no end within the download's time limit";
    }
    if (service_hook != nullptr && now - last_hook >= kLinkServicePeriod) {
        last_hook = now;
        if (!service_hook()) {
            return "the sync link that asked for it is gone";
        }
    }
    return nullptr;
}

// A header's value as the library copies it out, zero bytes and all; empty
// when the response has no such header.
std::string header_value(lws *wsi, lws_token_indexes token) {
    const int length = lws_hdr_total_length(wsi, token);
    if (length <= 0) {
        return {};
    }
    std::string value(static_cast<std::size_t>(length) + 1, '\0');
    lws_hdr_copy(wsi, value.data(), length + 1, token);
    value.pop_back();
    return value;
}

class LwsDownloadNetwork final : public DownloadNetwork {
  public:
    bool service(const lws_protocols *protocols, bool (*ended)()) override {
        // A pair renewed since the last download (or refused) is seen here,
        // before the connection that would present it.
        static const ClientIdentity kNone;
        if (download_identity != nullptr) {
            download_identity->refresh();
        }
        ContextPtr context =
            create_client_context(protocols, download_identity ? *download_identity : kNone);
        if (!context) {
            return false;
        }
        servicing_ = context.get();
        WaitSlice slice;
        slice.context = context.get();
        on_wait_slice(&slice.sul);
        const auto deadline = std::chrono::steady_clock::now() + kDownloadDeadline;
        // The link is serviced at the first turn: it may have waited for
        // the context's creation.
        auto last_hook = std::chrono::steady_clock::time_point{};
        int result = 0;
        while (result >= 0 && !ended()) {
            if (const char *why = reason_to_give_up(deadline, last_hook)) {
                lwsl_err("Download abandoned: %s\n", why);
                break;
            }
            result = lws_service(context.get(), 0);
        }
        lws_sul_cancel(&slice.sul);
        context.reset();
        servicing_ = nullptr;
        return true;
    }

    lws *connect(const lws_client_connect_info &info) override {
        return lws_client_connect_via_info(&info);
    }

    void wake() override {
        if (servicing_ != nullptr) {
            lws_cancel_service(servicing_);
        }
    }

    void set_idle_timeout(lws *wsi, std::chrono::seconds idle) override {
        lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, static_cast<int>(idle.count()));
    }

    ResponseHead response(lws *wsi) override {
        return {static_cast<int>(lws_http_client_http_response(wsi)),
                header_value(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH),
                header_value(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING),
                header_value(wsi, WSI_TOKEN_HTTP_CONTENT_ENCODING)};
    }

    int read_body(lws *wsi, char **buffer, int *len) override {
        return lws_http_client_read(wsi, buffer, len);
    }

    bool body_buffered(lws *wsi) override {
        SSL *ssl = lws_get_ssl(wsi);
        return ssl != nullptr && SSL_pending(ssl) > 0;
    }

  private:
    lws_context *servicing_ = nullptr;
};

DownloadNetwork *installed_network = nullptr;

} // namespace

void set_download_service_hook(DownloadServiceHook hook) {
    service_hook = hook;
}

void set_download_identity(ClientIdentity *identity) {
    download_identity = identity;
}

void set_download_network(DownloadNetwork *network) {
    installed_network = network;
}

DownloadNetwork &download_network() {
    static LwsDownloadNetwork real;
    return installed_network != nullptr ? *installed_network : real;
}

} // namespace ventorelle
