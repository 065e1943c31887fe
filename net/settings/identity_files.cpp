#include "net/settings/identity_files.h"

#include "net/settings/client_identity.h"
#include "net/settings/message_text.h"
#include "net/settings/small_file.h"

#include <ctime>
#include <utility>

namespace ventorelle {
namespace {

// This machine's clock, in the form the dates are given.
std::string clock_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char text[32];
    if (::gmtime_r(&now, &tm) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
        return "?";
    }
    return text;
}

// A warning for a certificate outside its dates, or an empty text.
std::string dates_warning(const std::string &path, const SettingsFile &cert,
                          const std::string &cert_pem) {
    const CertificateDates dates = certificate_dates(cert_pem);
    std::string when;
    if (dates.now == CertificateTime::expired) {
        when = " has expired: it was valid from ";
    } else if (dates.now == CertificateTime::not_yet_valid) {
        when = " is not valid yet: it is valid from ";
    } else {
        return {};
    }
    // The machine's clock beside the dates: a clock set back (or far ahead)
    // is often what is wrong, not the certificate.
    return file_line(path, cert.line) + cert.key + " " + quoted_text(cert.path) + when +
           dates.not_before + " to " + dates.not_after + "; this machine's clock reads " +
           clock_text();
}

} // namespace

bool load_identity_files(const std::string &path, const ParsedSettings &parsed,
                         NetSettings &settings, SettingsError &error, SettingsReport *report) {
    for (auto [file, target] : {std::pair{&parsed.cert, &settings.client_cert_pem},
                                std::pair{&parsed.key, &settings.client_key_pem}}) {
        const std::string problem = read_small_file(file->path, kMaxSettingsFileSize, *target);
        if (!problem.empty()) {
            error.message = file_line(path, file->line) + "cannot read " + file->key + " " +
                            quoted_text(file->path) + ": " + problem;
            return false;
        }
    }
    const SettingsFile *culprit = &parsed.key;
    std::string problem;
    switch (check_client_identity(settings.client_cert_pem, settings.client_key_pem)) {
    case IdentityProblem::none:
        if (std::string warning = dates_warning(path, parsed.cert, settings.client_cert_pem);
            report != nullptr && !warning.empty()) {
            report->warnings.push_back(std::move(warning));
        }
        return true;
    case IdentityProblem::bad_certificate:
        culprit = &parsed.cert;
        problem = "is not a PEM certificate";
        break;
    case IdentityProblem::bad_key:
        problem = "is not an unencrypted PEM private key";
        break;
    case IdentityProblem::key_type:
        problem = "holds a key that is neither RSA nor EC";
        break;
    case IdentityProblem::key_mismatch:
        problem = "does not belong to the certificate of client_cert_file";
        break;
    }
    error.message = file_line(path, culprit->line) + culprit->key + " " +
                    quoted_text(culprit->path) + " " + problem;
    return false;
}

} // namespace ventorelle
