// The download's network as the fuzz input scripts it, installed through
// ventorelle::set_download_network(): each download is answered by the next
// scripted response, through the agent's own connect attempt and download
// callback, in the order libwebsockets 4.3's HTTP client raises its
// callbacks:
//  - the connect attempt (refused outright, or a connection error);
//  - the response headers (status, Content-Length, Transfer-Encoding), and
//    with a Content-Length of 0 the transfer's end at once;
//  - the body, read by the callback in pieces of at most what it asks for
//    (the rest of a piece read in part counts as taken in and waiting):
//    "chunked" when Transfer-Encoding is exactly that, else cut at the
//    Content-Length when one is given, else until the server's close;
//  - the transfer's end: on the last chunk, when the Content-Length is met,
//    and when the server closes a body without Content-Length (then also in
//    mid-chunk, where the read fails);
//  - the close, after the callback has asked for it.
#include "fuzz_support.h"
#include "net/context/net_profile.h"
#include "net/download/fw_download.h"
#include "stand_ins.h"

#include <libwebsockets.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz_stand_in {

DownloadScript download;

} // namespace fuzz_stand_in

namespace {

unsigned char context_tag;
unsigned char wsi_tag;
lws_context *const kContext = reinterpret_cast<lws_context *>(&context_tag);
lws *const kWsi = reinterpret_cast<lws *>(&wsi_tag);

fuzz_stand_in::Delivered &delivered() {
    FUZZ_CHECK(!fuzz_stand_in::download.delivered.empty());
    return fuzz_stand_in::download.delivered.back();
}

class ScriptedNetwork final : public ventorelle::DownloadNetwork {
  public:
    bool service(const lws_protocols *protocols, bool (*ended)()) override;

    lws *connect(const lws_client_connect_info &info) override {
        delivered().path = info.path != nullptr ? info.path : "";
        if (transfer_.response.connect_refused) {
            return nullptr;
        }
        if (info.pwsi != nullptr) {
            *info.pwsi = kWsi;
        }
        return kWsi;
    }

    void wake() override {}

    void set_idle_timeout(lws *, std::chrono::seconds) override {}

    ventorelle::ResponseHead response(lws *) override {
        const auto &r = transfer_.response;
        return {r.status, r.content_length, r.transfer_encoding, ""};
    }

    int read_body(lws *wsi, char **buffer, int *len) override;

    // The rest of a piece that a read took only in part waits, as the rest
    // of a TLS record does.
    bool body_buffered(lws *) override {
        return transfer_.piece < transfer_.response.pieces.size() && transfer_.offset != 0;
    }

  private:
    // The response in hand and how far its body has been read.
    struct Transfer {
        fuzz_stand_in::HttpResponse response;
        lws_callback_function *callback = nullptr;
        std::size_t piece = 0;  // the next piece
        std::size_t offset = 0; // within it
        bool chunked = false;
        bool has_length = false;
        std::uint64_t length = 0; // as the library reads the header
        std::uint64_t remain = 0;
    };

    int call_back(lws_callback_reasons reason, void *in = nullptr, std::size_t len = 0) {
        return transfer_.callback(kWsi, reason, nullptr, in, len);
    }

    Transfer transfer_;
};

bool ScriptedNetwork::service(const lws_protocols *protocols, bool (*ended)()) {
    auto &script = fuzz_stand_in::download;
    fuzz_stand_in::HttpResponse response;
    if (script.responses.empty()) {
        response.connection_error = true;
    } else {
        response = std::move(script.responses.front());
        script.responses.pop_front();
    }
    if (response.context_fails) {
        return false;
    }
    script.delivered.emplace_back();
    transfer_ = Transfer{};
    transfer_.response = std::move(response);
    transfer_.callback = protocols[0].callback;
    const auto &r = transfer_.response;
    transfer_.chunked = r.transfer_encoding == "chunked";
    transfer_.has_length = !r.content_length.empty();
    transfer_.length =
        static_cast<std::uint64_t>(std::max(0LL, std::atoll(r.content_length.c_str())));
    transfer_.remain = transfer_.length;

    VhostClientData record{};
    record.context = kContext;
    sul_connect_attempt_http(&record.sul);
    if (record.client_wsi == nullptr) {
        FUZZ_CHECK(ended());
        return true;
    }
    if (r.connection_error) {
        static char text[] = "connection refused";
        call_back(LWS_CALLBACK_CLIENT_CONNECTION_ERROR, text, sizeof text - 1);
        FUZZ_CHECK(ended());
        return true;
    }
    delivered().responded = true;
    bool open = call_back(LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP) == 0;
    if (open && transfer_.has_length && transfer_.length == 0) {
        delivered().completed = true;
        open = call_back(LWS_CALLBACK_COMPLETED_CLIENT_HTTP) == 0;
    }
    // Every read takes a byte, a piece or the end; the callback must close
    // once the end has been read.
    const std::size_t reads = r.body_size() + r.pieces.size() + 2;
    for (std::size_t i = 0; open && i < reads; ++i) {
        open = call_back(LWS_CALLBACK_RECEIVE_CLIENT_HTTP) == 0;
    }
    FUZZ_CHECK(!open);
    call_back(LWS_CALLBACK_CLOSED_CLIENT_HTTP);
    // The wait ends with the close: the outcome is known.
    FUZZ_CHECK(ended());
    return true;
}

int ScriptedNetwork::read_body(lws *, char **buffer, int *len) {
    Transfer &t = transfer_;
    const auto &pieces = t.response.pieces;
    const auto room = static_cast<std::size_t>(*len);
    *len = 0;
    if (t.piece == pieces.size()) {
        // The server has closed: without a Content-Length that ends the
        // transfer, a whole one only for a body that is not chunked.
        if (!t.has_length) {
            delivered().completed = !t.chunked;
            if (call_back(LWS_CALLBACK_COMPLETED_CLIENT_HTTP) != 0) {
                return -1;
            }
        }
        return -1;
    }
    const std::string &piece = pieces[t.piece];
    std::size_t n = std::min(room, piece.size() - t.offset);
    if (!t.chunked && t.remain != 0 && t.remain < n) {
        n = static_cast<std::size_t>(t.remain);
    }
    if (n > 0) {
        std::memcpy(*buffer, piece.data() + t.offset, n);
        delivered().body.append(piece, t.offset, n);
        const int q = call_back(LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ, *buffer, n);
        if (q != 0) {
            return q;
        }
    }
    t.offset += n;
    if (t.offset == piece.size()) {
        ++t.piece;
        t.offset = 0;
    }
    if (t.chunked) {
        if (t.piece == pieces.size() && t.response.last_chunk) {
            delivered().completed = true;
            return call_back(LWS_CALLBACK_COMPLETED_CLIENT_HTTP) != 0 ? -1 : 0;
        }
        return 0;
    }
    if (t.length > 0) {
        t.remain -= n;
    }
    if (t.has_length && t.remain == 0) {
        delivered().completed = true;
        return call_back(LWS_CALLBACK_COMPLETED_CLIENT_HTTP) != 0 ? -1 : 0;
    }
    return 0;
}

} // namespace

namespace fuzz_stand_in {

void install_download_network() {
    static ScriptedNetwork network;
    ventorelle::set_download_network(&network);
}

} // namespace fuzz_stand_in
