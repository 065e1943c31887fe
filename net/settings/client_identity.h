// Checking the TLS client identity of the settings with OpenSSL before any
// network context is made from it, so that a certificate or key that the
// library would refuse stops the start instead of a daemon that never links.
#pragma once

#include <openssl/asn1.h>

#include <chrono>
#include <optional>
#include <string>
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

// What is wrong, in words that follow the culprit file's key and path
// ("is not a PEM certificate"); empty for none.
std::string_view identity_problem_words(IdentityProblem problem);
// Whether the certificate, rather than the key, is the file to blame.
bool blames_certificate(IdentityProblem problem);

// Where the present time lies against a certificate's dates. A certificate
// out of its dates still makes a context; servers then refuse it, so this is
// worth a warning, not a refusal: the clock may be the one that is wrong.
enum class CertificateTime { within, expired, not_yet_valid, unknown };

struct CertificateDates {
    CertificateTime now = CertificateTime::unknown;
    std::string not_before; // "YYYY-MM-DD HH:MM:SS UTC"
    std::string not_after;
    std::optional<std::chrono::system_clock::time_point> expires{}; // not_after, as a time
    std::string subject{}; // "CN=...,O=..." (RFC 2253), control characters escaped
};

// " has expired: it was valid from ... to ..." or " is not valid yet: ...",
// to follow the certificate's key and path; empty within its dates or when
// they are unknown.
std::string dates_problem(const CertificateDates &dates);
// This machine's clock, in the form the dates are given.
std::string clock_reading();
// A certificate's time (its notBefore or notAfter) as a point in time; none
// when it cannot be read.
std::optional<std::chrono::system_clock::time_point> certificate_time(const ASN1_TIME *time);

// The dates of the PEM certificate at the start of the text; `unknown` when
// it does not parse. Leaves no error on OpenSSL's queue.
CertificateDates certificate_dates(std::string_view cert_pem);

} // namespace ventorelle
