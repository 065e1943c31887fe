// What passes over the sync link: the hello that opens it, the server's
// frames handed to the command handling one at a time, and the replies. The
// exchange's state is part of the link's record; the library calls it makes
// on its connection go through link_calls().
#pragma once

#include "net/frame/frame_queue.h"
#include "net/frame/sync_message.h"
#include "net/frame/utf8_check.h"

#include <libwebsockets.h>

#include <cstddef>
#include <optional>

// The receive and send messages of the current connection, as its exchange
// holds them; set at each establishment and never read back.
extern zr5Message *rx_zr5_msg;
extern zr5Message *tx_zr5_msg;
// 1 while a send of the send message is pending; follows the exchange.
extern int flag_data_to_write;
// Send buffer: the library's headroom, then one frame.
extern unsigned char bufzr5[LWS_PRE + ventorelle::frame::kSize];

namespace ventorelle {

// The established connection, if any, and what is exchanged on it. Frames
// received are handled after the service call that received them, never
// inside a callback: their handling may download (and service the context
// meanwhile) or run the device tool for seconds.
struct SyncExchange {
    lws *wsi = nullptr;
    // A fresh pair at each establishment; assigning releases the previous.
    zr5MessagePtr rx{};
    zr5MessagePtr tx{};
    bool send_pending = false; // the send message waits for a writable callback
    bool ping_pending = false; // a ping waits for a writable callback
    FrameQueue frames{};
    // The text message being received, checked as it arrives: the
    // protocol's frames are binary, and a text message that is not UTF-8
    // means a broken or hostile server.
    Utf8Check text{};
    // A bad text came: nothing more of this connection becomes a frame.
    bool failing = false;

    SyncExchange() = default;
    SyncExchange(const SyncExchange &) = delete;
    SyncExchange &operator=(const SyncExchange &) = delete;
    ~SyncExchange();
};

// A connection was established: fresh messages, the hello queued. False
// when there is no memory for the messages.
bool open_exchange(SyncExchange &ex, lws *wsi);
// The connection is gone; frames still waiting go with it.
void close_exchange(SyncExchange &ex, lws *wsi);
// At the end of a context.
void reset_exchange(SyncExchange &ex);
// A connection stands.
bool exchange_open(const SyncExchange &ex);

// One delivery of the receive callback. A text message that is not UTF-8
// is never handled, nor anything after it on that connection: the
// connection is failed with close code 1007 from the next write_pending().
int take_delivery(SyncExchange &ex, lws *wsi, const void *in, std::size_t len);
// The server's answer to the upgrade, before the link is established; -1
// fails the attempt (the server chose an extension that was not offered).
int check_upgrade(lws *wsi);
// Asks for a ping on the connection, written before any pending send.
void request_ping(SyncExchange &ex);
// The writable callback: the pending ping, else the pending send, if any;
// -1 when the library took less than the whole frame.
int write_pending(SyncExchange &ex, lws *wsi);

// The next frame to handle, once the reply to the one before has been
// written and while the connection stands.
std::optional<Frame> next_frame(SyncExchange &ex);
// Decodes `frame` into the receive message and hands it to the command
// handling, then asks to send the reply when there is one. False when it
// cannot be decoded.
bool handle_frame(SyncExchange &ex, const Frame &frame);
bool is_download_request(const Frame &frame);

} // namespace ventorelle
