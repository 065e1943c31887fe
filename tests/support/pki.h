// The test PKI: certificates and keys made by tests/peers/make_pki.sh.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace ventorelle::test {

// File names inside Pki::dir(); make_pki.sh documents each of them.
namespace pki_file {
inline constexpr std::string_view kCaCert = "ca.pem";
// The test CA alone: the value for SSL_CERT_FILE, through which OpenSSL's
// default trust store trusts the test CA and nothing else.
inline constexpr std::string_view kTrustBundle = "trust-bundle.pem";
inline constexpr std::string_view kClientCert = "client.pem";
inline constexpr std::string_view kClientKey = "client.key";
// A valid key that does not belong to kClientCert.
inline constexpr std::string_view kClientOtherKey = "client-other.key";
// A client identity issued by a CA that no peer trusts.
inline constexpr std::string_view kUntrustedClientCert = "untrusted-client.pem";
inline constexpr std::string_view kUntrustedClientKey = "untrusted-client.key";
// A client identity that parses and matches but whose RSA key (768 bits) TLS
// libraries refuse as too short.
inline constexpr std::string_view kWeakClientCert = "client-weak.pem";
inline constexpr std::string_view kWeakClientKey = "client-weak.key";
// Client identities from the test CA outside their dates: valid only in 2020,
// and only from 2090 on (to the end of 2099).
inline constexpr std::string_view kExpiredClientCert = "client-expired.pem";
inline constexpr std::string_view kExpiredClientKey = "client-expired.key";
inline constexpr std::string_view kFutureClientCert = "client-future.pem";
inline constexpr std::string_view kFutureClientKey = "client-future.key";
} // namespace pki_file

// Server identities a peer can present. Only kGood passes a verifying client
// that trusts the test CA and checks the name "localhost".
enum class ServerCert {
    kGood,            // "localhost", SAN DNS:localhost, IP:127.0.0.1, IP:::1
    kSelfSigned,      // "localhost", signed by itself
    kUntrustedIssuer, // "localhost", from a second CA that is not trusted
    kExpired,         // "localhost", from the test CA, valid only in 2020
    kOtherHost,       // "other.invalid", from the test CA
};

struct CertAndKey {
    std::filesystem::path cert;
    std::filesystem::path key;
};

class Pki {
  public:
    // The PKI of this test process, made on first use and removed at exit.
    static const Pki &shared();

    // Makes a new PKI in a folder of its own. Throws std::runtime_error when
    // the script fails.
    Pki();

    const std::filesystem::path &dir() const { return dir_.path(); }
    std::filesystem::path file(std::string_view name) const { return dir_ / name; }
    // PEM text of one of the files.
    std::string text(std::string_view name) const { return read_text(file(name)); }

    std::filesystem::path ca_cert() const { return file(pki_file::kCaCert); }
    std::filesystem::path trust_bundle() const { return file(pki_file::kTrustBundle); }
    CertAndKey server(ServerCert which = ServerCert::kGood) const;
    CertAndKey client() const;

    // The texts the agent's settings take: client certificate, its PKCS#8 key
    // ("-----BEGIN PRIVATE KEY-----"), and a key that does not match it.
    std::string client_cert_pem() const { return text(pki_file::kClientCert); }
    std::string client_key_pem() const { return text(pki_file::kClientKey); }
    std::string client_other_key_pem() const { return text(pki_file::kClientOtherKey); }

  private:
    TempDir dir_;
};

} // namespace ventorelle::test
