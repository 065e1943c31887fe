#include "net/settings/client_identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>
#include <memory>

namespace ventorelle {
namespace {

struct BioFree {
    void operator()(BIO *b) const noexcept { BIO_free(b); }
};
struct X509Free {
    void operator()(X509 *x) const noexcept { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const noexcept { EVP_PKEY_free(k); }
};

// The library takes text that does not begin with a PEM line for DER and
// fails on it, so the PEM block must come first.
bool starts_pem(std::string_view text) {
    return text.substr(0, 11) == "-----BEGIN ";
}

std::unique_ptr<BIO, BioFree> memory_bio(std::string_view text) {
    if (text.size() > INT_MAX) {
        return nullptr;
    }
    return std::unique_ptr<BIO, BioFree>(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An encrypted key gets no pass phrase, and no prompt on a terminal either.
extern "C" int no_pass_phrase(char *, int, int, void *) {
    return -1;
}

std::unique_ptr<X509, X509Free> read_certificate(std::string_view cert_pem) {
    auto cert_bio = memory_bio(cert_pem);
    std::unique_ptr<X509, X509Free> cert;
    if (starts_pem(cert_pem) && cert_bio) {
        cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, no_pass_phrase, nullptr));
    }
    return cert;
}

std::string subject_text(X509 *cert) {
    const std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out ||
        X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
        return {};
    }
    char *data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string utc_text(const ASN1_TIME *time) {
    std::tm tm{};
    char text[32];
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1 ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
        return "?";
    }
    return text;
}

IdentityProblem check(std::string_view cert_pem, std::string_view key_pem) {
    const auto cert = read_certificate(cert_pem);
    if (!cert) {
        return IdentityProblem::bad_certificate;
    }
    auto key_bio = memory_bio(key_pem);
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    if (starts_pem(key_pem) && key_bio) {
        key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr));
    }
    if (!key) {
        return IdentityProblem::bad_key;
    }
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
        return IdentityProblem::key_type;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        return IdentityProblem::key_mismatch;
    }
    return IdentityProblem::none;
}

} // namespace

std::optional<std::chrono::system_clock::time_point> certificate_time(const ASN1_TIME *time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

IdentityProblem check_client_identity(std::string_view cert_pem, std::string_view key_pem) {
    const IdentityProblem problem = check(cert_pem, key_pem);
    // Left on the queue, these errors would be reported later as if the TLS
    // set-up had made them.
    ERR_clear_error();
    return problem;
}

std::string_view identity_problem_words(IdentityProblem problem) {
    switch (problem) {
    case IdentityProblem::none:
        break;
    case IdentityProblem::bad_certificate:
        return "is not a PEM certificate";
    case IdentityProblem::bad_key:
        return "is not an unencrypted PEM private key";
    case IdentityProblem::key_type:
        return "holds a key that is neither RSA nor EC";
    case IdentityProblem::key_mismatch:
        return "does not belong to the certificate of client_cert_file";
    }
    return {};
}

bool blames_certificate(IdentityProblem problem) {
    return problem == IdentityProblem::bad_certificate;
}

std::string clock_reading() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char text[32];
    if (::gmtime_r(&now, &tm) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
        return "?";
    }
    return text;
}

std::string dates_problem(const CertificateDates &dates) {
    if (dates.now == CertificateTime::expired) {
        return " has expired: it was valid from " + dates.not_before + " to " + dates.not_after;
    }
    if (dates.now == CertificateTime::not_yet_valid) {
        return " is not valid yet: it is valid from " + dates.not_before + " to " + dates.not_after;
    }
    return {};
}

CertificateDates certificate_dates(std::string_view cert_pem) {
    CertificateDates dates;
    if (const auto cert = read_certificate(cert_pem)) {
        const ASN1_TIME *not_before = X509_get0_notBefore(cert.get());
        const ASN1_TIME *not_after = X509_get0_notAfter(cert.get());
        dates.not_before = utc_text(not_before);
        dates.not_after = utc_text(not_after);
        dates.expires = certificate_time(not_after);
        dates.subject = subject_text(cert.get());
        // X509_cmp_current_time: negative for a time before now, positive
        // for one after, 0 for an error.
        const int start = X509_cmp_current_time(not_before);
        const int end = X509_cmp_current_time(not_after);
        if (start == 0 || end == 0) {
            dates.now = CertificateTime::unknown;
        } else if (start > 0) {
            dates.now = CertificateTime::not_yet_valid;
        } else if (end < 0) {
            dates.now = CertificateTime::expired;
        } else {
            dates.now = CertificateTime::within;
        }
    }
    ERR_clear_error();
    return dates;
}

} // namespace ventorelle
