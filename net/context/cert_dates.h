// A server certificate refused for its dates, named with its validity window
// and this machine's clock: a clock set back at boot (or far ahead) is what
// the operator then has to fix, and the bare "certificate has expired" does
// not say so. The link and the download give the same words.
#pragma once

#include "state/agent_status.h"

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace ventorelle {

// The cause when the verification in `store` failed (`preverified` false)
// because a certificate of the server's chain is outside its dates at the
// time of the check, e.g. "server certificate not yet valid (valid from
// 2026-12-18T12:00:00Z, this machine's clock reads 2026-12-18T11:00:03Z)";
// empty otherwise.
std::string certificate_dates_cause(X509_STORE_CTX *store, bool preverified);

// The words for `verify_error` (X509_V_ERR_CERT_NOT_YET_VALID or
// X509_V_ERR_CERT_HAS_EXPIRED) of the certificate at `depth` of the chain;
// empty for any other error.
std::string certificate_dates_words(int verify_error, int depth, WallTime not_before,
                                    WallTime not_after, WallTime clock);

// Whether two causes are the same but for the clock reading: a failure that
// repeats each second is the same news, not a new cause each time.
bool same_but_for_the_clock(std::string_view a, std::string_view b);

} // namespace ventorelle
