// The client certificate and key the agent presents, as the files hold them
// now: read at start with the settings, read again when a file changes, and
// kept when the new pair is unusable. One holder, owned by the sync thread,
// from which both kinds of network context take the pair.
#pragma once

#include "net/settings/settings.h"
#include "net/settings/small_file.h"
#include "state/agent_status.h"

#include <chrono>
#include <optional>
#include <string>

namespace ventorelle {

// A certificate that expires within this long is announced once a day.
inline constexpr std::chrono::hours kExpiryNoticeAhead{30 * 24};
inline constexpr std::chrono::hours kExpiryNoticeEvery{24};

// What a look at the files found.
enum class IdentityChange {
    unchanged, // neither file changed since the pair in use (or since the last refusal)
    renewed,   // a changed pair was read, checked and taken
    refused,   // a changed pair cannot be used; the one in use stays
};

// The verdict on a pair as the files hold it: accepted, or the one line that
// says which file is wrong and why (never the key's text).
struct IdentityVerdict {
    bool accepted = false;
    std::string problem{};
};

// Judges texts read from `cert_path` and `key_path` (named in the problem):
// both parse, belong together and the certificate is within its dates by
// this machine's clock.
IdentityVerdict judge_identity(const std::string &cert_path, const std::string &cert_pem,
                               const std::string &key_path, const std::string &key_pem);

// Whether the expiry line is due at `now` for a certificate that expires at
// `expires`, the last one having been logged at `last` (none yet): within
// kExpiryNoticeAhead, and kExpiryNoticeEvery after the last one, or at once
// when the clock was set back before it.
bool expiry_notice_due(std::chrono::system_clock::time_point expires,
                       std::chrono::system_clock::time_point now,
                       std::optional<std::chrono::system_clock::time_point> last);

class ClientIdentity {
  public:
    using WallClock = std::chrono::system_clock;

    // No client identity: nothing to present, nothing to look at.
    ClientIdentity() = default;
    // The pair the settings read at start, and the files it came from.
    explicit ClientIdentity(const NetSettings &settings);

    // Looks at both files; when either is another version than the pair in
    // use and than the last refused one, reads and judges them. A refusal
    // is logged (an error: the default level shows it) once per change.
    IdentityChange refresh();

    const std::string &cert_pem() const { return cert_pem_; }
    const std::string &key_pem() const { return key_pem_; }
    // Grows with every pair taken after the first: a context made with an
    // older one presents a pair that is no longer in use.
    unsigned generation() const { return generation_; }
    // The certificate in use, as the operator's record shows it.
    const ClientCertStatus &status() const { return status_; }

    // The line to log at `now` about the certificate's expiry, if one is
    // due (see expiry_notice_due); noted as logged.
    std::optional<std::string> expiry_notice(WallClock::time_point now);

  private:
    void take(std::string cert_pem, std::string key_pem);

    std::string cert_file_;
    std::string key_file_;
    std::string cert_pem_;
    std::string key_pem_; // secret: never logged or shown
    FileStamp cert_stamp_{};
    FileStamp key_stamp_{};
    // The versions last refused, so that one change is refused once.
    std::optional<std::pair<FileStamp, FileStamp>> refused_{};
    unsigned generation_ = 0;
    ClientCertStatus status_{};
    std::optional<WallClock::time_point> last_notice_{};
};

} // namespace ventorelle
