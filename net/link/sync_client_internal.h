// The sync protocol's callback, and the handling of received frames that
// follows every service call: for the sync client's own files and for tests
// that drive the connection.
#pragma once

#include "net/link/link_record.h"

#include <libwebsockets.h>

#include <cstddef>

int cb_mv_sync_protocol(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                        std::size_t len);

namespace ventorelle {

// Handles the whole frames received on the link's connection, one at a
// time, each once the reply to the one before has been written. The service
// loop calls it after every service call, never inside a callback: a frame's
// handling may download or run the device tool for seconds.
void handle_pending_frames(LinkRecord &link);

} // namespace ventorelle
