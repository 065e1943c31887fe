#include "net/link/sync_exchange.h"

#include "net/command/command_handler.h"
#include "net/frame/utf8_check.h"

#include <array>
#include <cstring>
#include <string>

ventorelle::zr5MessagePtr rx_zr5_msg;
ventorelle::zr5MessagePtr tx_zr5_msg;
int flag_data_to_write = 0;
unsigned char bufzr5[LWS_PRE + ventorelle::frame::kSize];

namespace ventorelle {
namespace {

LinkCalls calls = kLibraryLinkCalls;

// The established connection, if any, and the frames received on it. They
// are handled after the service call that received them, never inside a
// callback: their handling may download (and service the context
// meanwhile) or run the device tool for seconds.
lws *link_wsi = nullptr;
FrameQueue frames;
// The text message being received, checked as it arrives: the protocol's
// frames are binary, and a text message that is not UTF-8 means a broken or
// hostile server.
Utf8Check text;
// A bad text came: nothing more of this connection becomes a frame.
bool failing = false;

void request_send(lws *wsi) {
    calls.request_writable(wsi);
    flag_data_to_write = 1;
}

} // namespace

void set_link_calls(const LinkCalls &c) {
    calls = c;
}

const LinkCalls &link_calls() {
    return calls;
}

bool open_exchange(lws *wsi) {
    // Assigning releases the previous connection's pair.
    rx_zr5_msg.reset(createzr5Message());
    tx_zr5_msg.reset(createzr5Message());
    frames.clear();
    if (!rx_zr5_msg || !tx_zr5_msg) {
        lwsl_err("no memory for the messages of a new connection\n");
        return false;
    }
    link_wsi = wsi;
    text.reset();
    failing = false;
    zr5Message *tx = tx_zr5_msg.get();
    tx->set_header(tx, frame::command::kHello, 0, 0);
    tx->set_data(tx, nullptr, nullptr, 4);
    request_send(wsi);
    return true;
}

void close_exchange(lws *wsi) {
    if (wsi == link_wsi) {
        link_wsi = nullptr;
        frames.clear();
        text.reset();
        failing = false;
    }
}

void reset_exchange() {
    link_wsi = nullptr;
    frames.clear();
    text.reset();
    failing = false;
}

bool exchange_open() {
    return link_wsi != nullptr;
}

int take_delivery(lws *wsi, const void *in, std::size_t len) {
    const int final_fragment = calls.is_final_fragment(wsi);
    const std::size_t remaining = calls.remaining_payload(wsi);
    lwsl_user("RECEIVED: %4d (rpp %5d, last %d)\n", static_cast<int>(len),
              static_cast<int>(remaining), final_fragment);
    // Nothing here returns -1. libwebsockets 4.3.5 leaves its receive
    // buffer full when this callback fails the connection, and a close that
    // carries a code then awaits the server's close answer, whose payload it
    // appends past the end of that buffer. The connection is failed from the
    // writeable callback instead, with the buffer emptied.
    if (failing) {
        return 0;
    }
    const bool message_end = final_fragment && remaining == 0;
    if (calls.is_binary(wsi) == 0) {
        // Judged before any of it is kept: a bad text never becomes a frame.
        const bool bad = !text.feed(in, len) || (message_end && !text.complete());
        if (bad) {
            lwsl_err("Text message with invalid UTF-8 from the server: link failed\n");
            static constexpr char kWhy[] = "text message is not UTF-8";
            std::array<unsigned char, sizeof kWhy - 1> why{};
            std::memcpy(why.data(), kWhy, why.size());
            calls.close_reason(wsi, LWS_CLOSE_STATUS_INVALID_PAYLOAD, why.data(), why.size());
            calls.request_writable(wsi);
            failing = true;
            return 0;
        }
    }
    if (message_end) {
        text.reset();
    }
    frames.receive(in, len, message_end);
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

int write_pending(lws *wsi) {
    if (failing && wsi == link_wsi) {
        return -1; // the close with the code set by take_delivery()
    }
    if (!flag_data_to_write || !tx_zr5_msg) {
        return 0;
    }
    flag_data_to_write = 0;
    std::memcpy(bufzr5 + LWS_PRE, tx_zr5_msg->frame, frame::kSize);
    const int n = calls.write(wsi, bufzr5 + LWS_PRE, frame::kSize, LWS_WRITE_BINARY);
    lwsl_user("LWS_CALLBACK_CLIENT_ANSWER: wrote %d bytes\n", n);
    if (n < static_cast<int>(frame::kSize)) {
        lwsl_err("ERROR %d writing ws\n", n);
        return -1;
    }
    return 0;
}

std::optional<Frame> next_frame() {
    if (flag_data_to_write != 0 || link_wsi == nullptr || failing) {
        return std::nullopt;
    }
    return frames.pop();
}

bool handle_frame(const Frame &f) {
    zr5Message *rx = rx_zr5_msg.get();
    zr5Message *tx = tx_zr5_msg.get();
    if (rx == nullptr || tx == nullptr || rx->get_data_from_wsi(rx, f.data(), f.size()) != 0) {
        return false;
    }
    zr5_msg_process(rx, tx);
    // The reply goes out only on the connection that asked for it, and only
    // for what the command handling answers.
    if (link_wsi != nullptr &&
        (tx->command == frame::command::kVersion || tx->command == frame::command::kDeviceWord ||
         rx->sub_state == frame::sub_state::kReplyOk ||
         rx->sub_state == frame::sub_state::kReplyFailed)) {
        request_send(link_wsi);
    }
    return true;
}

bool is_download_request(const Frame &f) {
    return frame::firmware_processor(f[frame::kCommandOffset]).has_value() &&
           f[frame::kSubStateOffset] == frame::sub_state::kDownloadRequest;
}

} // namespace ventorelle
