// The two steps of a firmware update that the server asks for with commands 3
// and 4, over the agent's one firmware job: the download request (sub-state
// 1) fills the job, the update request (sub-state 6) installs what it holds
// through the device tool. Each writes its answer into the send message and
// sets the receive message's sub-state to 7 or 8 to have it sent.
//
// Runs on the sync thread inside the receive callback.
#pragma once

#include "net/download/firmware_job.h"
#include "net/frame/sync_message.h"
#include "state/processor.h"

// The download as the server's commands name it: the device number (0 the
// MCU, any other the DSP) becomes the job's processor, and the agent's job
// receives the file. 0 when the file was received whole and stored at the
// temp path, -1 otherwise; it returns only when the download has ended.
int request_http_fw_file(int device_number, unsigned model_number);

namespace ventorelle {

// The agent's firmware job, from the download request to the install.
FirmwareJob &firmware_job();

void download_step(zr5Message *rx, zr5Message *tx, Processor processor);
void update_step(zr5Message *rx, zr5Message *tx, Processor processor);

} // namespace ventorelle
