// What passes over the sync link: the hello that opens it, the server's
// frames handed to the command handling one at a time, and the replies.
// The library calls it makes on its connection go through LinkCalls, which
// a test replaces to drive the link without a network.
#pragma once

#include "net/context/net_profile.h"
#include "net/frame/frame_queue.h"
#include "net/frame/sync_message.h"

#include <libwebsockets.h>

#include <cstddef>
#include <optional>

// The receive and send messages of the current connection; a fresh pair is
// made at each establishment and the previous pair released.
extern ventorelle::zr5MessagePtr rx_zr5_msg;
extern ventorelle::zr5MessagePtr tx_zr5_msg;
// 1 while a send of the send message is pending.
extern int flag_data_to_write;
// Send buffer: the library's headroom, then one frame.
extern unsigned char bufzr5[LWS_PRE + ventorelle::frame::kSize];

namespace ventorelle {

// The library calls of the sync link on a connection of its own.
struct LinkCalls {
    int (*is_final_fragment)(lws *);
    std::size_t (*remaining_payload)(lws *);
    int (*request_writable)(lws *);
    int (*write)(lws *, unsigned char *, std::size_t, lws_write_protocol);
    // The per-vhost record of the connection's vhost and protocol, or nullptr.
    VhostClientData *(*record)(lws *);
    // Whether the message being received is binary rather than text.
    int (*is_binary)(lws *);
    // The close code and reason that the connection's close will carry.
    void (*close_reason)(lws *, lws_close_status, unsigned char *, std::size_t);
};
inline constexpr LinkCalls kLibraryLinkCalls{
    lws_is_final_fragment, lws_remaining_packet_payload, lws_callback_on_writable, lws_write,
    vhost_client_data,     lws_frame_is_binary,          lws_close_reason};
// The library's own calls until a test sets others, before the link starts.
void set_link_calls(const LinkCalls &calls);
const LinkCalls &link_calls();

// A connection was established: fresh messages, the hello queued. False
// when there is no memory for the messages.
bool open_exchange(lws *wsi);
// The connection is gone; frames still waiting go with it.
void close_exchange(lws *wsi);
// At the end of a context.
void reset_exchange();
// A connection stands.
bool exchange_open();

// One delivery of the receive callback. A text message that is not UTF-8
// is never handled, nor anything after it on that connection: the
// connection is failed with close code 1007 from the next write_pending().
int take_delivery(lws *wsi, const void *in, std::size_t len);
// The server's answer to the upgrade, before the link is established; -1
// fails the attempt (the server chose an extension that was not offered).
int check_upgrade(lws *wsi);
// The writable callback: the pending send, if any; -1 when the library took
// less than the whole frame.
int write_pending(lws *wsi);

// The next frame to handle, once the reply to the one before has been
// written and while the connection stands.
std::optional<Frame> next_frame();
// Decodes `frame` into the receive message and hands it to the command
// handling, then asks to send the reply when there is one. False when it
// cannot be decoded.
bool handle_frame(const Frame &frame);
bool is_download_request(const Frame &frame);

} // namespace ventorelle
