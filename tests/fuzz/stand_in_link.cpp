// The libwebsockets calls that the sync connection's receive and write
// handling make on their connection, linked with --wrap in place of the
// library's: the fragment state comes from the input, and writes are
// recorded instead of sent. The connection has no per-vhost record.
#include "net/sync_exchange.h"
#include "stand_ins.h"

#include <libwebsockets.h>

namespace fuzz_stand_in {

LinkScript link;

} // namespace fuzz_stand_in

extern "C" {

int __wrap_lws_is_final_fragment(lws *) {
    return fuzz_stand_in::link.final_fragment ? 1 : 0;
}

size_t __wrap_lws_remaining_packet_payload(lws *) {
    return fuzz_stand_in::link.remaining;
}

int __wrap_lws_callback_on_writable(lws *wsi) {
    fuzz_stand_in::link.writable_requests.push_back(wsi);
    return 1;
}

int __wrap_lws_write(lws *, unsigned char *buf, size_t len, enum lws_write_protocol) {
    auto &link = fuzz_stand_in::link;
    link.writes.push_back(
        {buf == bufzr5 + LWS_PRE, std::string(reinterpret_cast<char *>(buf), len)});
    return link.write_result.value_or(static_cast<int>(len));
}

lws_vhost *__wrap_lws_get_vhost(lws *) {
    return nullptr;
}

const lws_protocols *__wrap_lws_get_protocol(lws *) {
    return nullptr;
}

void *__wrap_lws_protocol_vh_priv_get(lws_vhost *, const lws_protocols *) {
    return nullptr;
}

} // extern "C"
