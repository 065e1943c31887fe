// A server certificate refused for its dates: the cause names the window it
// is valid in and this machine's clock, from a real verification against the
// test PKI's certificates outside their dates.
#include "net/context/cert_dates.h"

#include "state/record_text.h"
#include "tests/support/pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

namespace ventorelle {
namespace {

using test::Pki;
namespace pki_file = test::pki_file;

WallTime at(const char *utc) {
    return *parse_utc(utc);
}

struct WordsRow {
    const char *name;
    int error;
    int depth;
    std::string words;
    friend void PrintTo(const WordsRow &row, std::ostream *os) { *os << row.name; }
};

class CertificateDatesWords : public ::testing::TestWithParam<WordsRow> {};

TEST_P(CertificateDatesWords, NameTheWindowAndTheClock) {
    const WordsRow &row = GetParam();
    EXPECT_EQ(certificate_dates_words(row.error, row.depth, at("2026-12-18T12:00:00Z"),
                                      at("2027-03-18T12:00:00Z"), at("2026-12-18T11:00:03Z")),
              row.words);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CertificateDatesWords,
    ::testing::Values(
        WordsRow{"NotYetValid", X509_V_ERR_CERT_NOT_YET_VALID, 0,
                 "server certificate not yet valid (valid from 2026-12-18T12:00:00Z, this "
                 "machine's clock reads 2026-12-18T11:00:03Z)"},
        WordsRow{"Expired", X509_V_ERR_CERT_HAS_EXPIRED, 0,
                 "server certificate expired (valid until 2027-03-18T12:00:00Z, this machine's "
                 "clock reads 2026-12-18T11:00:03Z)"},
        WordsRow{"IssuerExpired", X509_V_ERR_CERT_HAS_EXPIRED, 1,
                 "server's issuing certificate expired (valid until 2027-03-18T12:00:00Z, this "
                 "machine's clock reads 2026-12-18T11:00:03Z)"},
        WordsRow{"OtherError", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0, ""}),
    [](const auto &p) { return std::string(p.param.name); });

struct ChainRow {
    const char *name;
    std::string_view cert;
    std::string window; // what precedes ", this machine's clock reads "; empty: no cause
    friend void PrintTo(const ChainRow &row, std::ostream *os) { *os << row.name; }
};

class CertificateDatesCause : public ::testing::TestWithParam<ChainRow> {};

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr read_cert(const std::filesystem::path &path) {
    std::FILE *f = std::fopen(path.c_str(), "r");
    X509 *cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) {
        std::fclose(f);
    }
    return X509Ptr(cert, X509_free);
}

// The certificate verified against the test CA now, as the TLS library does
// for a server's chain; the cause read from the failed check.
TEST_P(CertificateDatesCause, ComesFromTheFailedCheck) {
    const ChainRow &row = GetParam();
    const Pki &pki = Pki::shared();
    StorePtr store(X509_STORE_new(), X509_STORE_free);
    ASSERT_EQ(X509_STORE_load_file(store.get(), pki.ca_cert().c_str()), 1);
    const X509Ptr cert = read_cert(pki.file(row.cert));
    ASSERT_TRUE(cert);
    StoreCtxPtr check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_CTX_init(check.get(), store.get(), cert.get(), nullptr), 1);
    const std::string before = format_utc(std::chrono::system_clock::now());
    const bool ok = X509_verify_cert(check.get()) == 1;
    const std::string cause = certificate_dates_cause(check.get(), ok);
    const std::string after = format_utc(std::chrono::system_clock::now());
    if (row.window.empty()) {
        EXPECT_EQ(cause, "");
        return;
    }
    EXPECT_FALSE(ok);
    const std::string reads = ", this machine's clock reads ";
    EXPECT_TRUE(cause == row.window + reads + before + ")" ||
                cause == row.window + reads + after + ")")
        << cause;
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateDatesCause,
    ::testing::Values(ChainRow{"Expired", pki_file::kExpiredClientCert,
                               "server certificate expired (valid until 2020-12-31T23:59:59Z"},
                      ChainRow{"NotYetValid", pki_file::kFutureClientCert,
                               "server certificate not yet valid (valid from 2090-01-01T00:00:00Z"},
                      ChainRow{"WithinItsDates", pki_file::kClientCert, ""},
                      ChainRow{"UntrustedIsNoDateMatter", pki_file::kUntrustedClientCert, ""}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace ventorelle
