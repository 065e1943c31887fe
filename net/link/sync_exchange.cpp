#include "net/link/sync_exchange.h"

#include "net/command/command_handler.h"
#include "net/link/link_calls.h"

#include <array>
#include <cstring>
#include <string>

zr5Message *rx_zr5_msg = nullptr;
zr5Message *tx_zr5_msg = nullptr;
int flag_data_to_write = 0;
unsigned char bufzr5[LWS_PRE + ventorelle::frame::kSize];

namespace ventorelle {
namespace {

void set_send_pending(SyncExchange &ex, bool pending) {
    ex.send_pending = pending;
    flag_data_to_write = pending ? 1 : 0;
}

void request_send(SyncExchange &ex, lws *wsi) {
    link_calls().request_writable(wsi);
    set_send_pending(ex, true);
}

// The connection's frames and text state, not its messages: a reply being
// written keeps its send message.
void forget_connection(SyncExchange &ex) {
    ex.wsi = nullptr;
    ex.ping_pending = false;
    ex.frames.clear();
    ex.text.reset();
    ex.failing = false;
}

} // namespace

SyncExchange::~SyncExchange() {
    if (rx_zr5_msg == rx.get()) {
        rx_zr5_msg = nullptr;
    }
    if (tx_zr5_msg == tx.get()) {
        tx_zr5_msg = nullptr;
    }
}

bool open_exchange(SyncExchange &ex, lws *wsi) {
    ex.rx.reset(createzr5Message());
    ex.tx.reset(createzr5Message());
    rx_zr5_msg = ex.rx.get();
    tx_zr5_msg = ex.tx.get();
    ex.frames.clear();
    if (!ex.rx || !ex.tx) {
        lwsl_err("no memory for the messages of a new connection\n");
        return false;
    }
    forget_connection(ex);
    ex.wsi = wsi;
    zr5Message *tx = ex.tx.get();
    tx->set_header(tx, frame::command::kHello, 0, 0);
    tx->set_data(tx, nullptr, nullptr, 4);
    request_send(ex, wsi);
    return true;
}

void close_exchange(SyncExchange &ex, lws *wsi) {
    if (wsi == ex.wsi) {
        forget_connection(ex);
    }
}

void reset_exchange(SyncExchange &ex) {
    forget_connection(ex);
}

bool exchange_open(const SyncExchange &ex) {
    return ex.wsi != nullptr;
}

int take_delivery(SyncExchange &ex, lws *wsi, const void *in, std::size_t len) {
    const LinkCalls &calls = link_calls();
    const int final_fragment = calls.is_final_fragment(wsi);
    const std::size_t remaining = calls.remaining_payload(wsi);
    lwsl_user("RECEIVED: %4d (rpp %5d, last %d)\n", static_cast<int>(len),
              static_cast<int>(remaining), final_fragment);
    // Nothing here returns -1. libwebsockets 4.3.5 leaves its receive
    // buffer full when this callback fails the connection, and a close that
    // carries a code then awaits the server's close answer, whose payload it
    // appends past the end of that buffer. The connection is failed from the
    // writeable callback instead, with the buffer emptied.
    if (ex.failing) {
        return 0;
    }
    const bool message_end = final_fragment && remaining == 0;
    if (calls.is_binary(wsi) == 0) {
        // Judged before any of it is kept: a bad text never becomes a frame.
        const bool bad = !ex.text.feed(in, len) || (message_end && !ex.text.complete());
        if (bad) {
            lwsl_err("Text message with invalid UTF-8 from the server: link failed\n");
            static constexpr char kWhy[] = "text message is not UTF-8";
            std::array<unsigned char, sizeof kWhy - 1> why{};
            std::memcpy(why.data(), kWhy, why.size());
            calls.close_reason(wsi, LWS_CLOSE_STATUS_INVALID_PAYLOAD, why.data(), why.size());
            calls.request_writable(wsi);
            ex.failing = true;
            return 0;
        }
    }
    if (message_end) {
        ex.text.reset();
    }
    ex.frames.receive(in, len, message_end);
    return 0;
}

int check_upgrade(lws *wsi) {
    const int length = lws_hdr_total_length(wsi, WSI_TOKEN_EXTENSIONS);
    if (length <= 0) {
        return 0;
    }
    // The agent offers no extension; one chosen anyway would change how
    // every frame is read (RFC 6455 4.1: the client fails the connection).
    std::string chosen(static_cast<std::size_t>(length) + 1, '\0');
    lws_hdr_copy(wsi, chosen.data(), length + 1, WSI_TOKEN_EXTENSIONS);
    chosen.resize(chosen.find('\0'));
    for (char &c : chosen) {
        if (c < 0x20 || c > 0x7e) {
            c = '?';
        }
    }
    lwsl_err("Upgrade refused: the server chose the extension \"%s\", which was not offered\n",
             chosen.c_str());
    return -1;
}

void request_ping(SyncExchange &ex) {
    if (ex.wsi != nullptr) {
        ex.ping_pending = true;
        link_calls().request_writable(ex.wsi);
    }
}

int write_pending(SyncExchange &ex, lws *wsi) {
    if (ex.failing && wsi == ex.wsi) {
        return -1; // the close with the code set by take_delivery()
    }
    if (ex.ping_pending && wsi == ex.wsi) {
        // One write per writable callback: a send waiting goes at the next.
        ex.ping_pending = false;
        std::array<unsigned char, LWS_PRE> ping{};
        if (link_calls().write(wsi, ping.data() + LWS_PRE, 0, LWS_WRITE_PING) < 0) {
            lwsl_err("ERROR writing the ping\n");
            return -1;
        }
        if (ex.send_pending) {
            link_calls().request_writable(wsi);
        }
        return 0;
    }
    if (!ex.send_pending || !ex.tx) {
        return 0;
    }
    set_send_pending(ex, false);
    std::memcpy(bufzr5 + LWS_PRE, ex.tx->frame, frame::kSize);
    const int n = link_calls().write(wsi, bufzr5 + LWS_PRE, frame::kSize, LWS_WRITE_BINARY);
    lwsl_user("LWS_CALLBACK_CLIENT_ANSWER: wrote %d bytes\n", n);
    if (n < static_cast<int>(frame::kSize)) {
        lwsl_err("ERROR %d writing ws\n", n);
        return -1;
    }
    return 0;
}

std::optional<Frame> next_frame(SyncExchange &ex) {
    if (ex.send_pending || ex.wsi == nullptr || ex.failing) {
        return std::nullopt;
    }
    return ex.frames.pop();
}

bool handle_frame(SyncExchange &ex, const Frame &f) {
    zr5Message *rx = ex.rx.get();
    zr5Message *tx = ex.tx.get();
    if (rx == nullptr || tx == nullptr || rx->get_data_from_wsi(rx, f.data(), f.size()) != 0) {
        return false;
    }
    zr5_msg_process(rx, tx);
    // The reply goes out only on the connection that asked for it, and only
    // for what the command handling answers.
    if (ex.wsi != nullptr &&
        (tx->command == frame::command::kVersion || tx->command == frame::command::kDeviceWord ||
         rx->sub_state == frame::sub_state::kReplyOk ||
         rx->sub_state == frame::sub_state::kReplyFailed)) {
        request_send(ex, ex.wsi);
    }
    return true;
}

bool is_download_request(const Frame &f) {
    return frame::firmware_processor(f[frame::kCommandOffset]).has_value() &&
           f[frame::kSubStateOffset] == frame::sub_state::kDownloadRequest;
}

} // namespace ventorelle
