#include "net/settings/identity_holder.h"

#include "net/settings/client_identity.h"
#include "net/settings/message_text.h"
#include "state/record_text.h"

#include "state/agent_log.h"

#include <libwebsockets.h>
#include <openssl/crypto.h>

#include <utility>

namespace ventorelle {

IdentityVerdict judge_identity(const std::string &cert_path, const std::string &cert_pem,
                               const std::string &key_path, const std::string &key_pem) {
    const IdentityProblem problem = check_client_identity(cert_pem, key_pem);
    if (problem != IdentityProblem::none) {
        const bool cert = blames_certificate(problem);
        return {.accepted = false,
                .problem = std::string(cert ? "client_cert_file " : "client_key_file ") +
                           quoted_text(cert ? cert_path : key_path) + " " +
                           std::string(identity_problem_words(problem))};
    }
    // At start such a certificate is only warned of, since the clock may be
    // wrong; here a pair in use that servers accept would be given up for it.
    const std::string dates = dates_problem(certificate_dates(cert_pem));
    if (!dates.empty()) {
        return {.accepted = false,
                .problem = "client_cert_file " + quoted_text(cert_path) + dates +
                           "; this machine's clock reads " + clock_reading()};
    }
    return {.accepted = true};
}

bool expiry_notice_due(std::chrono::system_clock::time_point expires,
                       std::chrono::system_clock::time_point now,
                       std::optional<std::chrono::system_clock::time_point> last) {
    if (expires - now > kExpiryNoticeAhead) {
        return false;
    }
    return !last || now < *last || now - *last >= kExpiryNoticeEvery;
}

ClientIdentity::ClientIdentity(const NetSettings &settings)
    : cert_file_(settings.client_cert_file), key_file_(settings.client_key_file),
      cert_stamp_(settings.client_cert_stamp), key_stamp_(settings.client_key_stamp) {
    take(settings.client_cert_pem, settings.client_key_pem);
}

void ClientIdentity::take(std::string cert_pem, std::string key_pem) {
    OPENSSL_cleanse(key_pem_.data(), key_pem_.size());
    cert_pem_ = std::move(cert_pem);
    key_pem_ = std::move(key_pem);
    last_notice_.reset();
    status_ = {};
    if (!cert_pem_.empty()) {
        const CertificateDates dates = certificate_dates(cert_pem_);
        status_ = {.subject = dates.subject.empty() ? "?" : dates.subject,
                   .expires = dates.expires};
    }
    agent_status().set_client_cert(status_);
}

IdentityChange ClientIdentity::refresh() {
    if (cert_file_.empty()) {
        return IdentityChange::unchanged;
    }
    const std::pair now{file_stamp(cert_file_), file_stamp(key_file_)};
    if ((now.first == cert_stamp_ && now.second == key_stamp_) || now == refused_) {
        return IdentityChange::unchanged;
    }
    std::string cert_pem;
    std::string key_pem;
    // The versions read; a file that cannot be read keeps the one seen.
    std::pair<FileStamp, FileStamp> read = now;
    IdentityVerdict verdict;
    if (std::string problem =
            read_small_file(cert_file_, kMaxSettingsFileSize, cert_pem, &read.first);
        !problem.empty()) {
        verdict.problem =
            "cannot read client_cert_file " + quoted_text(cert_file_) + ": " + problem;
    } else if (problem = read_small_file(key_file_, kMaxSettingsFileSize, key_pem, &read.second);
               !problem.empty()) {
        verdict.problem = "cannot read client_key_file " + quoted_text(key_file_) + ": " + problem;
    } else {
        verdict = judge_identity(cert_file_, cert_pem, key_file_, key_pem);
    }
    if (verdict.accepted && cert_pem == cert_pem_ && key_pem == key_pem_) {
        // Written again with the same bytes: nothing to present anew.
        OPENSSL_cleanse(key_pem.data(), key_pem.size());
        cert_stamp_ = read.first;
        key_stamp_ = read.second;
        refused_.reset();
        return IdentityChange::unchanged;
    }
    if (!verdict.accepted) {
        // The texts are dropped unused; the key's is wiped first.
        OPENSSL_cleanse(key_pem.data(), key_pem.size());
        refused_ = read;
        lwsl_err("The changed client certificate or key is refused, the pair in use stays: %s\n",
                 verdict.problem.c_str());
        return IdentityChange::refused;
    }
    cert_stamp_ = read.first;
    key_stamp_ = read.second;
    refused_.reset();
    ++generation_;
    take(std::move(cert_pem), std::move(key_pem));
    log_at_default_level(LLL_USER, "Client certificate renewed: " + status_.subject + ", expires " +
                                       (status_.expires ? format_utc(*status_.expires) : "?") +
                                       "; the next connection presents it");
    return IdentityChange::renewed;
}

std::optional<std::string> ClientIdentity::expiry_notice(WallClock::time_point now) {
    if (!status_.expires || !expiry_notice_due(*status_.expires, now, last_notice_)) {
        return std::nullopt;
    }
    last_notice_ = now;
    const std::string when = format_utc(*status_.expires);
    if (*status_.expires <= now) {
        return "The client certificate " + quoted_text(cert_file_) + " (" + status_.subject +
               ") expired at " + when + ": servers refuse it; put a renewed pair in its files";
    }
    const auto days =
        std::chrono::duration_cast<std::chrono::hours>(*status_.expires - now).count() / 24;
    return "The client certificate " + quoted_text(cert_file_) + " (" + status_.subject +
           ") expires at " + when + ", in " + std::to_string(days) +
           (days == 1 ? " day" : " days") + ": put a renewed pair in its files";
}

} // namespace ventorelle
