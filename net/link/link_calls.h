// The library calls that the sync link makes on its connections, in one
// table that a test or a fuzz target replaces to drive the link without a
// network.
#pragma once

#include "net/context/net_profile.h"

#include <libwebsockets.h>

#include <cstddef>

namespace ventorelle {

class LinkRecord;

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
    // The link's record: the user pointer of the connection's context.
    LinkRecord *(*link)(lws *);
    // Starts a connection attempt; nullptr when the library refuses it.
    lws *(*connect)(const lws_client_connect_info *);
    // Hangs up on the connection once `secs` pass without this being called
    // again (NO_PENDING_TIMEOUT clears it).
    void (*set_timeout)(lws *, pending_timeout, int secs);
};

LinkRecord *context_link_record(lws *wsi);

inline constexpr LinkCalls kLibraryLinkCalls{.is_final_fragment = lws_is_final_fragment,
                                             .remaining_payload = lws_remaining_packet_payload,
                                             .request_writable = lws_callback_on_writable,
                                             .write = lws_write,
                                             .record = vhost_client_data,
                                             .is_binary = lws_frame_is_binary,
                                             .close_reason = lws_close_reason,
                                             .link = context_link_record,
                                             .connect = lws_client_connect_via_info,
                                             .set_timeout = lws_set_timeout};

// The library's own calls until a test sets others, before the link starts.
void set_link_calls(const LinkCalls &calls);
const LinkCalls &link_calls();

} // namespace ventorelle
