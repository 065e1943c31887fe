// What the sync link does on each callback that concerns the link or the
// tick. Each handler takes the link's record, notes what happened in it, and
// has the supervisor decide what follows (link_executor.h); the callback
// switch in sync_client.cpp calls one handler per reason.
#pragma once

#include "net/frame/frame_queue.h"
#include "net/link/link_record.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>

namespace ventorelle {

// Protocol init of a new context: its record, then the first look at the
// device and the first connect decision. -1 when the record cannot be made.
int context_ready(LinkRecord &link, lws *wsi);
// The library set up the context's client TLS context `ssl_ctx` and offers
// its placeholder connection, which can carry the tick.
void client_tls_ready(LinkRecord &link, lws *placeholder, SSL_CTX *ssl_ctx);
void supervision_tick(LinkRecord &link, lws *placeholder);
// The library made a connection object.
void link_created(LinkRecord &link, lws *wsi);

// An attempt failed, with the library's text `in` when there is one.
void attempt_failed(LinkRecord &link, lws *wsi, const void *in);

// The link was established; -1 when it cannot be used (no memory).
int link_established(LinkRecord &link, lws *wsi);
// The close report of a link (`closed`), or its destruction without one.
void link_gone(LinkRecord &link, lws *wsi, bool closed);

// Hands `frame` to the command handling, then has the tick follow the mode
// the handling left.
void handle_command(LinkRecord &link, const Frame &frame);

// The context is going away: the close its destruction reports must not
// re-arm its tick.
void context_ending(LinkRecord &link);
// The context is gone: the state every new context starts from.
void context_ended(LinkRecord &link);

} // namespace ventorelle
