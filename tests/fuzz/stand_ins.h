// What the fuzz targets' stand-ins share with the targets: the stand-ins take
// the place of parts of the agent that reach outside the process (the device
// tool, the pause after a failed identity read) through the agent's seams,
// and a target scripts their answers and reads back what they were asked.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

struct lws;

namespace ventorelle {
class LinkRecord;
} // namespace ventorelle

namespace fuzz_stand_in {

// The device tool runs answer with these replies in order and record every
// argument list; with no reply left they answer "ERR", as when the tool
// cannot be started. A run that its caller names an install ("-MCU"/"-DSP"
// "-u" FILE) also records the file's bytes as the tool found them (nothing
// when it could not read them).
struct ToolScript {
    std::deque<std::string> replies;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::optional<std::string>> installed;
};
extern ToolScript tool;
// Makes the device tool runs answer from `tool`; once, at the target's start.
void install_tool();

// The sync connection as libwebsockets shows it to the receive callback
// (stand_in_link.cpp): the fragment state of the delivery in hand, the
// requests for a writable callback, and every write.
struct Write {
    bool in_send_buffer = false; // the frame sat just after the headroom of bufzr5
    std::string bytes;
};
struct LinkScript {
    bool final_fragment = true;
    std::size_t remaining = 0;
    std::vector<lws *> writable_requests;
    std::vector<Write> writes;
    std::optional<int> write_result; // what a write returns; nothing: all it was given
};
extern LinkScript link;
// The link's record that every callback of the sync connection finds, as it
// finds its context's; the target makes one for each input.
extern ventorelle::LinkRecord *link_record;
// Has the sync connection make its library calls on `link` from now on.
void use_link_stand_in();

// One firmware download as the network answers it
// (stand_in_download_service.cpp, installed by install_download_network()),
// and what it delivered.
struct HttpResponse {
    bool context_fails = false;    // no download context can be made
    bool connect_refused = false;  // the library refuses the attempt outright
    bool connection_error = false; // the attempt fails before a response
    int status = 200;
    std::string content_length;      // header text; empty: no such header
    std::string transfer_encoding;   // header text; empty: no such header
    std::vector<std::string> pieces; // the body as it arrives
    bool last_chunk = false;         // a chunked body ends with its last chunk, else it is cut

    std::size_t body_size() const {
        std::size_t total = 0;
        for (const std::string &piece : pieces) {
            total += piece.size();
        }
        return total;
    }
};
struct Delivered {
    std::string path;       // of the connect attempt; empty without one
    bool responded = false; // the response headers reached the callback
    std::string body;       // every byte handed to the callback
    // The library reported the transfer complete as the body's framing
    // tells it: Content-Length met, last chunk read, or (neither) the
    // server's close.
    bool completed = false;
};
struct DownloadScript {
    std::deque<HttpResponse> responses; // none left: a connection error
    std::vector<Delivered> delivered;   // one per download context made
};
extern DownloadScript download;

// Makes every download that follows meet the scripted network instead of the
// real one.
void install_download_network();

// Number of identity_retry_pause() calls; the stand-in does not sleep.
extern int identity_pauses;
// Makes the pause count instead of sleep; once, at the target's start.
void install_identity_pause();

// Empties the tool's script and records and the pause count before the next
// input; a target that uses the other scripts empties them itself.
void reset();

} // namespace fuzz_stand_in
