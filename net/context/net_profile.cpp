#include "net/context/net_profile.h"

#include <openssl/ssl.h>

#include <cstring>

namespace ventorelle {
namespace {

// The protocol versions both contexts refuse to speak.
constexpr long kOldProtocols = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;

} // namespace

lws_context_creation_info client_context_info(const lws_protocols *table,
                                              const ClientIdentity &identity) {
    const std::string &cert = identity.cert_pem();
    const std::string &key = identity.key_pem();
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = table;
    // An empty certificate or key adds nothing: the agent then presents no
    // client certificate.
    info.client_ssl_cert_mem = cert.empty() ? nullptr : cert.data();
    info.client_ssl_cert_mem_len = static_cast<unsigned>(cert.size());
    info.client_ssl_key_mem = key.empty() ? nullptr : key.data();
    info.client_ssl_key_mem_len = static_cast<unsigned>(key.size());
    info.options =
        LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_H2_JUST_FIX_WINDOW_UPDATE_OVERFLOW;
    // TLS 1.2 at least, whatever the system's policy allows: a permissive
    // OpenSSL configuration must not let the link or a firmware download
    // fall back to TLS 1.0 or 1.1 and their SHA-1 suites.
    info.ssl_client_options_set = kOldProtocols;
    // The proxy the rule chose, or none: with no address given, the library
    // would read http_proxy itself, which the start has removed for that
    // reason. It tunnels with CONNECT, so TLS stays end to end.
    const std::string &proxy = net_settings().proxy_for_library;
    info.http_proxy_address = proxy.empty() ? nullptr : proxy.c_str();
    info.fd_limit_per_thread = kFdLimitPerThread;
    info.pt_serv_buf_size = kServiceBufferSize;
    return info;
}

ContextPtr create_client_context(const lws_protocols *table, const ClientIdentity &identity) {
    return make_client_context(client_context_info(table, identity));
}

VhostClientData *vhost_client_data(lws *wsi) {
    return static_cast<VhostClientData *>(
        lws_protocol_vh_priv_get(lws_get_vhost(wsi), lws_get_protocol(wsi)));
}

VhostClientData *alloc_vhost_client_data(lws *wsi) {
    auto *vhd = static_cast<VhostClientData *>(lws_protocol_vh_priv_zalloc(
        lws_get_vhost(wsi), lws_get_protocol(wsi), sizeof(VhostClientData)));
    if (vhd != nullptr) {
        vhd->context = lws_get_context(wsi);
        vhd->vhost = lws_get_vhost(wsi);
        vhd->user = lws_context_user(vhd->context);
    }
    return vhd;
}

lws_client_connect_info tls_connect_info(VhostClientData &vhd, const char *address, int port,
                                         const char *path, const char *host, const char *origin) {
    lws_client_connect_info i;
    std::memset(&i, 0, sizeof i);
    i.context = vhd.context;
    i.vhost = vhd.vhost;
    i.address = address;
    i.port = port;
    i.ssl_connection = LCCSCF_USE_SSL;
    i.path = path;
    i.host = host;
    i.origin = origin;
    i.pwsi = &vhd.client_wsi;
    return i;
}

} // namespace ventorelle
