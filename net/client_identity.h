// Checking the TLS client identity of the settings with OpenSSL before any
// network context is made from it, so that a certificate or key that the
// library would refuse stops the start instead of a daemon that never links.
#pragma once

#include <string_view>

namespace ventorelle {

enum class IdentityProblem {
    none,
    bad_certificate, // not a PEM certificate at the start of the text
    bad_key,         // not an unencrypted PEM private key at the start of the text
    key_type,        // neither an RSA nor an EC key: the TLS set-up takes no other
    key_mismatch,    // the key does not belong to the certificate
};

// Never prompts for a pass phrase and leaves no error on OpenSSL's queue.
IdentityProblem check_client_identity(std::string_view cert_pem, std::string_view key_pem);

} // namespace ventorelle
