#include "net/context/cert_dates.h"

#include "net/settings/client_identity.h"
#include "state/record_text.h"

namespace ventorelle {
namespace {

constexpr std::string_view kClockReads = ", this machine's clock reads ";

} // namespace

std::string certificate_dates_words(int verify_error, int depth, WallTime not_before,
                                    WallTime not_after, WallTime clock) {
    const std::string whose = depth == 0 ? "server certificate" : "server's issuing certificate";
    const std::string reads = std::string(kClockReads) + format_utc(clock) + ")";
    if (verify_error == X509_V_ERR_CERT_NOT_YET_VALID) {
        return whose + " not yet valid (valid from " + format_utc(not_before) + reads;
    }
    if (verify_error == X509_V_ERR_CERT_HAS_EXPIRED) {
        return whose + " expired (valid until " + format_utc(not_after) + reads;
    }
    return {};
}

bool same_but_for_the_clock(std::string_view a, std::string_view b) {
    const auto at = a.find(kClockReads);
    return at != std::string_view::npos && a.substr(0, at) == b.substr(0, b.find(kClockReads)) &&
           b.find(kClockReads) == at;
}

std::string certificate_dates_cause(X509_STORE_CTX *store, bool preverified) {
    if (preverified || store == nullptr) {
        return {};
    }
    const int error = X509_STORE_CTX_get_error(store);
    if (error != X509_V_ERR_CERT_NOT_YET_VALID && error != X509_V_ERR_CERT_HAS_EXPIRED) {
        return {};
    }
    const X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (cert == nullptr) {
        return {};
    }
    const auto not_before = certificate_time(X509_get0_notBefore(cert));
    const auto not_after = certificate_time(X509_get0_notAfter(cert));
    if (!not_before || !not_after) {
        return {};
    }
    return certificate_dates_words(error, X509_STORE_CTX_get_error_depth(store), *not_before,
                                   *not_after, std::chrono::system_clock::now());
}

} // namespace ventorelle
