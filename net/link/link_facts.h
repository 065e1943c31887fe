// What the libraries say about an attempt or a link, kept in the link's
// record for its report and its back-off: the TLS alert the server sent and
// why its certificate was not trusted, the upgrade's answer (a 503 with
// Retry-After asks for a wait), and the server's close (a 1013 asks for one).
#pragma once

#include "net/link/link_record.h"
#include "net/link/link_report.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <string>

namespace ventorelle {

// Has the TLS library tell `link` what it sees on the connections of
// `ssl_ctx`, the sync context's client TLS context.
void watch_tls(SSL_CTX *ssl_ctx, LinkRecord &link);

// The server's answer to the upgrade has been read.
void upgrade_answered(LinkRecord &link, lws *wsi);
// The TLS library checked the server's chain in `store` (an X509_STORE_CTX)
// and found it `preverified` or not.
void server_chain_checked(LinkRecord &link, void *store, std::size_t preverified);
// The server is closing the link with the payload `in`.
void peer_closing(LinkRecord &link, const void *in, std::size_t len);

// The facts of a failed attempt on `wsi` (none when the library refused it
// outright), with the network library's text; valid while `link` and `text`
// are.
LinkFacts attempt_facts(const LinkRecord &link, lws *wsi, const char *text);

// Why the sync context could not be made.
std::string context_failure_cause();

} // namespace ventorelle
