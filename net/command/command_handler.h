// Turning each message from the sync server into the agent's reply: the
// version, a raw device command, a firmware download or a firmware update.
//
// Runs on the sync thread inside the receive callback. After it returns, the
// connection sends the send message when its command is 1 or 2, or when the
// receive message's sub-state is 7 or 8.
#pragma once

#include "net/frame/sync_message.h"

// Command of the message in hand, set at the start of every dispatch.
extern int STATE_A;

// 0 for every command, known or not; -1 when neither message exists (when
// only one exists it serves in both roles). Only an answered command 3 or 4
// leaves the receive message's sub-state at 7 or 8; command 0 and unknown
// commands leave it at 0.
int zr5_msg_process(zr5Message *rx, zr5Message *tx);

// Sub-state machine of commands 3 and 4; device number 0 is the MCU, 1 the DSP.
int zr5_type_B_sm(zr5Message *rx, zr5Message *tx, int device_number);

int handle_zr5_client_version_request_state(zr5Message *rx, zr5Message *tx);
int handle_zr5_cmd_access_type_state(zr5Message *rx, zr5Message *tx);
int handle_zr5_mcu_fw_update_file_state(zr5Message *rx, zr5Message *tx);
int handle_zr5_dsp_fw_update_file_state(zr5Message *rx, zr5Message *tx);
