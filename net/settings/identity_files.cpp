#include "net/settings/identity_files.h"

#include "net/settings/client_identity.h"
#include "net/settings/message_text.h"
#include "net/settings/small_file.h"

#include <utility>

namespace ventorelle {
namespace {

// A warning for a certificate outside its dates, or an empty text.
std::string dates_warning(const std::string &path, const SettingsFile &cert,
                          const std::string &cert_pem) {
    const std::string problem = dates_problem(certificate_dates(cert_pem));
    if (problem.empty()) {
        return {};
    }
    // The machine's clock beside the dates: a clock set back (or far ahead)
    // is often what is wrong, not the certificate.
    return file_line(path, cert.line) + cert.key + " " + quoted_text(cert.path) + problem +
           "; this machine's clock reads " + clock_reading();
}

} // namespace

bool load_identity_files(const std::string &path, const ParsedSettings &parsed,
                         NetSettings &settings, SettingsError &error, SettingsReport *report) {
    struct Target {
        const SettingsFile *file;
        std::string *text;
        std::string *path;
        FileStamp *stamp;
    };
    for (const Target &t : {Target{&parsed.cert, &settings.client_cert_pem,
                                   &settings.client_cert_file, &settings.client_cert_stamp},
                            Target{&parsed.key, &settings.client_key_pem, &settings.client_key_file,
                                   &settings.client_key_stamp}}) {
        const SettingsFile *file = t.file;
        *t.path = file->path;
        const std::string problem =
            read_small_file(file->path, kMaxSettingsFileSize, *t.text, t.stamp);
        if (!problem.empty()) {
            error.message = file_line(path, file->line) + "cannot read " + file->key + " " +
                            quoted_text(file->path) + ": " + problem;
            return false;
        }
    }
    const IdentityProblem found =
        check_client_identity(settings.client_cert_pem, settings.client_key_pem);
    if (found == IdentityProblem::none) {
        if (std::string warning = dates_warning(path, parsed.cert, settings.client_cert_pem);
            report != nullptr && !warning.empty()) {
            report->warnings.push_back(std::move(warning));
        }
        return true;
    }
    const SettingsFile *culprit = blames_certificate(found) ? &parsed.cert : &parsed.key;
    const std::string problem(identity_problem_words(found));
    error.message = file_line(path, culprit->line) + culprit->key + " " +
                    quoted_text(culprit->path) + " " + problem;
    return false;
}

} // namespace ventorelle
