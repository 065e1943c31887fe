// The sync thread: keeps the websocket connection to the sync server while an
// identified device is attached, answers the server's commands, and rebuilds
// its network context whenever the device goes away.
#pragma once

#include "net/sync_message.h"

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

// The receive and send messages of the current connection; a fresh pair is
// made at each establishment and the previous pair released.
extern zr5MessagePtr rx_zr5_msg;
extern zr5MessagePtr tx_zr5_msg;
// 1 while a send of the send message is pending.
extern int flag_data_to_write;
// Send buffer: the library's headroom, then one frame.
extern unsigned char bufzr5[LWS_PRE + 256];

// The sync protocol table: one entry named after the settings' subprotocol,
// closed by an empty entry. Filled from the settings on first use.
const lws_protocols *sync_protocols();

// Body of the sync thread; its argument is ignored. Returns (void *)0 after
// an orderly stop and (void *)1 when its context cannot be created.
void *ventorelle_thread(void *);

// Handles the whole frames received on the current connection, one at a
// time, each once the reply to the one before has been written. The service
// loop calls it after every service call, never inside a callback: a frame's
// handling may download or run the device tool for seconds.
void handle_pending_frames();

int cb_mv_sync_protocol(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                        std::size_t len);
void sul_connect_attempt(lws_sorted_usec_list_t *sul);
