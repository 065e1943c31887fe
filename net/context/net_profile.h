// What the two kinds of network context share: creation parameters and the
// per-vhost record of both protocol callbacks.
//
// Both contexts are pure TLS clients created, serviced and destroyed on the
// sync thread. The server's chain is verified against the TLS library's
// default trust store and its name against the connection's host; the
// client certificate and key in use (identity_holder.h) are presented when
// asked: the library takes them at the context's creation.
#pragma once

#include "net/context/client_context.h"
#include "net/settings/identity_holder.h"

#include <libwebsockets.h>

#include <string>

// Per-vhost record of both protocol callbacks, allocated zeroed by the
// library at protocol init and released with the vhost.
struct VhostClientData {
    lws_context *context;
    lws_vhost *vhost;
    lws *client_wsi;
    lws_sorted_usec_list_t sul;
    // The context's user pointer, for the scheduled attempt that has only
    // this record: the sync link's record; none for a download.
    void *user;
};

namespace ventorelle {

inline constexpr int kFdLimitPerThread = 3;
inline constexpr unsigned kServiceBufferSize = 32768;

// The creation parameters shared by the sync and download contexts; the
// protocol table is the only difference. The pair of `identity` is copied by
// the library at creation: a later renewal needs another context.
lws_context_creation_info client_context_info(const lws_protocols *table,
                                              const ClientIdentity &identity);
ContextPtr create_client_context(const lws_protocols *table, const ClientIdentity &identity);

// A TLS client connection to `address`:`port` for `path`, on `vhd`'s
// context and vhost, whose reply lands in vhd->client_wsi. The one place
// that sets the TLS policy of both contexts' connections; the caller adds
// what is its own (websocket subprotocol, HTTP method) and keeps the texts
// alive for the connect call.
lws_client_connect_info tls_connect_info(VhostClientData &vhd, const char *address, int port,
                                         const char *path, const char *host, const char *origin);

// The record of the connection's vhost and protocol, or nullptr.
VhostClientData *vhost_client_data(lws *wsi);
// Allocates the record at protocol init; nullptr when memory runs out.
VhostClientData *alloc_vhost_client_data(lws *wsi);

} // namespace ventorelle
