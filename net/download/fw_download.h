// Fetching the firmware file for the device's model over HTTPS into a
// firmware job and the temp firmware file. Synchronous: a short-lived
// download context of its own is created, serviced and destroyed on the
// calling (sync) thread. request_http_fw_file() is the command handling's
// (net/command/firmware_steps.h), which owns the agent's job.
#pragma once

#include "net/download/download_body.h"
#include "net/download/firmware_job.h"
#include "state/processor.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstddef>
#include <string>

int mv_callback_http(lws *wsi, lws_callback_reasons reason, void *user, void *in, std::size_t len);
void sul_connect_attempt_http(lws_sorted_usec_list_t *sul);

namespace ventorelle {

// The download of a firmware job: fetches the file for `processor` and
// `model_number` into the job (the processor, its buffer, count, digest and
// outcome) and writes it to the temp firmware file. 0 when the file was received whole
// with status 200 and stored; -1 otherwise (unsupported model, no context,
// connection or TLS failure, a status other than 200, a cut or oversized
// body, a file that cannot be written, no end within kDownloadDeadline, a
// stop of the agent). Every download that is made ends in one outcome,
// logged and recorded for the operator. The job's announced size is the
// caller's to set.
int download_firmware(FirmwareJob &job, Processor processor, unsigned model_number);

// Called between the download's service calls, at most every 50 ms while
// the body streams and at least every kDownloadHookPeriod while the
// download waits: the sync thread services its
// own link there, so that the server's pings are answered during a long
// download. Returning false abandons the download (the link that asked for
// it is gone). None by default.
using DownloadServiceHook = bool (*)();
void set_download_service_hook(DownloadServiceHook hook);

class ClientIdentity;

// The client identity that each download presents, looked at again before
// each one: the sync thread's, set by it before its link starts and cleared
// when it ends, as the hook is. None: no client certificate.
void set_download_identity(ClientIdentity *identity);

inline constexpr std::chrono::milliseconds kDownloadHookPeriod{200};
// A download that has not ended after this long fails, however steadily
// its bytes trickle in.
inline constexpr std::chrono::seconds kDownloadDeadline{300};

// Everything the download asks of the network, so that a test can answer in
// its place. The real one (fw_download_service.cpp) is used unless another
// is installed.
class DownloadNetwork {
  public:
    virtual ~DownloadNetwork() = default;
    // Creates a download context with `protocols`, services it until
    // `ended()` holds or the download is given up (a stop,
    // kDownloadDeadline, the service hook), and destroys it; false when the
    // context cannot be created.
    virtual bool service(const lws_protocols *protocols, bool (*ended)()) = 0;
    // The connect attempt; nullptr when it is refused outright.
    virtual lws *connect(const lws_client_connect_info &info) = 0;
    // Cuts the current service call short, so that the wait sees an outcome
    // noted from a timer at once instead of at the context's next timer.
    virtual void wake() = 0;
    // Closes the connection when no byte arrives for `idle`.
    virtual void set_idle_timeout(lws *wsi, std::chrono::seconds idle) = 0;
    // The response's status and the headers that mark its body's end.
    virtual ResponseHead response(lws *wsi) = 0;
    // Reads what body data is waiting, raising the callback with each piece
    // of at most *len bytes into *buffer; negative when the read failed.
    virtual int read_body(lws *wsi, char **buffer, int *len) = 0;
    // Whether body bytes that the connection has already taken in wait to
    // be read: they raise no readiness of their own.
    virtual bool body_buffered(lws *wsi) = 0;
};

// Installs `network` for the downloads that follow; nullptr restores the
// real one. Not for use while a download runs.
void set_download_network(DownloadNetwork *network);
DownloadNetwork &download_network();

// The download path for a model and processor, or an empty text for a model
// that has no firmware file (only 51, 52 and 53 have one).
std::string download_path(int model_number, Processor processor, const std::string &pass);

} // namespace ventorelle
