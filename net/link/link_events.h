// The sync link's state between callbacks, and the supervisor's hands. Each
// callback that concerns the link or the tick reports here; what it changes
// is observed (the link and update flags of AppData, the presence flag, the
// tick, the updating mode's clock, the command in hand), the supervisor
// (link_supervisor.h) decides, and its decision is carried out here.
#pragma once

#include "net/frame/frame_queue.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <cstddef>

namespace ventorelle {

// The default-level line that opens a run: version, settings file, work folder.
void report_start();

// Protocol init of a new context: its record, then the first look at the
// device and the first connect decision. -1 when the record cannot be made.
int context_ready(lws *wsi);
// The library offers the context's placeholder connection for the tick.
void offer_tick(lws *placeholder);
void supervision_tick(lws *placeholder);
// The library made a connection object.
void link_created(lws *wsi);

// An attempt failed, with the library's text `in` when there is one.
void attempt_failed(lws *wsi, const void *in);
// The library refused an attempt outright, without reporting an error.
void attempt_refused();
// The TLS library's info callback for the sync context: keeps the alert
// the server sent and why its certificate was not trusted, for the report
// of a failed attempt.
void note_tls_event(const SSL *ssl, int where, int value);
// Attempts that failed since the back-off last started afresh.
int failed_attempts();
// The server's answer to the upgrade has been read: a 503 with Retry-After
// asks the next attempt to wait.
void upgrade_answered(lws *wsi);
// The server is closing the link with the payload `in`: a 1013 asks the next
// attempt to wait.
void peer_closing(const void *in, std::size_t len);

// The link was established; -1 when it cannot be used (no memory).
int link_established(lws *wsi);
// The close report of a link (`closed`), or its destruction without one.
void link_gone(lws *wsi, bool closed);

// Hands `frame` to the command handling, then has the tick follow the mode
// the handling left.
void handle_command(const Frame &frame);

// The context is going away: the close its destruction reports must not
// re-arm its tick.
void forget_tick();
// The state every new context starts from.
void reset_link_state();

} // namespace ventorelle
