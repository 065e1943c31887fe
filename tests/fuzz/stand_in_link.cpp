// The library calls of the sync connection's receive and write handling, set
// through the link's seam (set_link_calls) in place of the library's: the
// fragment state comes from the input, and writes are recorded instead of
// sent. The connection has no per-vhost record; its context's record of the
// link is the target's.
#include "net/link/link_calls.h"
#include "net/link/sync_exchange.h"
#include "stand_ins.h"

#include <libwebsockets.h>

namespace fuzz_stand_in {
namespace {

int is_final_fragment(lws *) {
    return link.final_fragment ? 1 : 0;
}

std::size_t remaining_payload(lws *) {
    return link.remaining;
}

int request_writable(lws *wsi) {
    link.writable_requests.push_back(wsi);
    return 1;
}

int write(lws *, unsigned char *buf, std::size_t len, lws_write_protocol) {
    link.writes.push_back(
        {buf == bufzr5 + LWS_PRE, std::string(reinterpret_cast<char *>(buf), len)});
    return link.write_result.value_or(static_cast<int>(len));
}

VhostClientData *record(lws *) {
    return nullptr;
}

// The protocol's messages are binary; text is judged by its own unit test.
int is_binary(lws *) {
    return 1;
}

// Only a text message sets one, and this link's messages are binary.
void close_reason(lws *, lws_close_status, unsigned char *, std::size_t) {}

ventorelle::LinkRecord *link_of(lws *) {
    return link_record;
}

// The dialogue has no context to schedule attempts in.
lws *connect(const lws_client_connect_info *) {
    return nullptr;
}

// A proof's limit would hang up on a connection the dialogue does not have.
void set_timeout(lws *, pending_timeout, int) {}

} // namespace

LinkScript link;
ventorelle::LinkRecord *link_record = nullptr;

void use_link_stand_in() {
    ventorelle::set_link_calls({.is_final_fragment = is_final_fragment,
                                .remaining_payload = remaining_payload,
                                .request_writable = request_writable,
                                .write = write,
                                .record = record,
                                .is_binary = is_binary,
                                .close_reason = close_reason,
                                .link = link_of,
                                .connect = connect,
                                .set_timeout = set_timeout});
}

} // namespace fuzz_stand_in
