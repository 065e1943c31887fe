#include "net/link/link_facts.h"

#include "net/context/cert_dates.h"
#include "net/link/link_supervisor.h"
#include "net/settings/settings.h"
#include "platform/open_files.h"

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ventorelle {
namespace {

// The TLS library's info callback for the sync context: keeps the alert
// the server sent and why its certificate was not trusted, for the report
// of a failed attempt. The record is the client TLS context's app data.
void note_tls_event(const SSL *ssl, int where, int value) {
    auto *link = static_cast<LinkRecord *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (link == nullptr) {
        return;
    }
    // A close notice is no refusal.
    if ((where & SSL_CB_READ_ALERT) != 0 && (value & 0xff) != SSL3_AD_CLOSE_NOTIFY) {
        link->attempt.alert_received = SSL_alert_desc_string_long(value);
    }
    if ((where & SSL_CB_WRITE_ALERT) != 0) {
        if (const long result = SSL_get_verify_result(ssl); result != X509_V_OK) {
            link->attempt.verify_error = X509_verify_cert_error_string(result);
        }
    }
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

} // namespace

void watch_tls(SSL_CTX *ssl_ctx, LinkRecord &link) {
    SSL_CTX_set_app_data(ssl_ctx, &link);
    SSL_CTX_set_info_callback(ssl_ctx, note_tls_event);
}

void upgrade_answered(LinkRecord &link, lws *wsi) {
    const unsigned status = lws_http_client_http_response(wsi);
    std::optional<std::string> retry_after;
    if (const int len = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_RETRY_AFTER); len > 0) {
        std::string value(static_cast<std::size_t>(len) + 1, '\0');
        if (lws_hdr_copy(wsi, value.data(), len + 1, WSI_TOKEN_HTTP_RETRY_AFTER) >= 0) {
            value.resize(static_cast<std::size_t>(len));
            retry_after = std::move(value);
        }
    }
    link.wait.server_wait = wait_asked_by_answer(status, retry_after);
    if (link.wait.server_wait) {
        link.wait.server_words =
            std::to_string(status) + ", Retry-After: " + printable(*retry_after);
    }
}

void server_chain_checked(LinkRecord &link, void *store, std::size_t preverified) {
    if (std::string cause =
            certificate_dates_cause(static_cast<X509_STORE_CTX *>(store), preverified != 0);
        !cause.empty()) {
        link.attempt.certificate_dates = std::move(cause);
    }
}

void peer_closing(LinkRecord &link, const void *in, std::size_t len) {
    // The close's payload: a two-byte code, then its reason in UTF-8.
    if (in == nullptr || len < 2) {
        return;
    }
    const auto *payload = static_cast<const unsigned char *>(in);
    const unsigned code = (static_cast<unsigned>(payload[0]) << 8) | payload[1];
    const std::string_view reason(reinterpret_cast<const char *>(payload) + 2, len - 2);
    link.ending.close_code = code;
    link.ending.close_reason = printable(reason);
    link.wait.server_wait = wait_asked_by_close(code, reason);
    if (link.wait.server_wait) {
        link.wait.server_words = std::to_string(code) + " " + printable(reason);
    }
}

LinkFacts attempt_facts(const LinkRecord &link, lws *wsi, const char *text) {
    return {.library_text = text != nullptr ? text : "",
            .http_status = wsi != nullptr ? lws_http_client_http_response(wsi) : 0,
            .alert_received = link.attempt.alert_received,
            .verify_error = link.attempt.verify_error,
            .certificate_dates = link.attempt.certificate_dates,
            .host = link.server().host,
            .open_files_limit =
                descriptors_short(kDescriptorsPerConnection) ? open_files_limit().soft : 0,
            .proxy = net_settings().proxy.address ? &*net_settings().proxy.address : nullptr};
}

std::string context_failure_cause() {
    return descriptors_short(kDescriptorsPerContext)
               ? too_many_open_files()
               : "the network library cannot make its network context";
}

} // namespace ventorelle
