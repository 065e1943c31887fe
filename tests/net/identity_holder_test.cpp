// The client identity that follows its files: a changed pair is read again
// and taken only when it parses, matches and is within its dates; anything
// else is refused with one line, once per change, and the pair in use stays.
#include "net/settings/identity_holder.h"

#include "net/settings/settings.h"
#include "state/agent_log.h"
#include "state/agent_status.h"

#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <libwebsockets.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventorelle::ClientIdentity;
using ventorelle::IdentityChange;
using ventorelle::test::Pki;
namespace pki_file = ventorelle::test::pki_file;

namespace {

// A line of a key's base64 body: no line may show it.
std::string body_line(const std::string &key) {
    // The PEM header ends at the first newline, so the line after it is the first of the body. An
    // empty result could not hide a leak: an empty string is found in any log, and the check would
    // fail.
    const auto first = key.find('\n') + 1;
    return key.substr(first, key.find('\n', first) - first);
}

// A folder of its own with a certificate, its key and a settings file that names both. The paths
// never change; the cases alter only what lies at them, so settings loaded before a change still
// point to the files after it.
class IdentityFiles {
  public:
    IdentityFiles() {
        write(cert(), Pki::shared().client_cert_pem());
        write(key(), Pki::shared().client_key_pem());
        ventorelle::test::write_text(dir_ / "settings.conf",
                                     "sync_server_address = 127.0.0.1\n"
                                     "server_host_name = localhost\n"
                                     "client_cert_file = " +
                                         cert().string() + "\nclient_key_file = " + key().string() +
                                         "\n");
    }

    fs::path cert() const { return dir_ / "client.pem"; }
    fs::path key() const { return dir_ / "client.key"; }

    NetSettings settings() const {
        ventorelle::SettingsError error;
        auto s = ventorelle::load_net_settings((dir_ / "settings.conf").string(), error);
        if (!s) {
            throw std::runtime_error(error.message);
        }
        return *s;
    }

    // As renewal tools do: the new text under another name, then renamed
    // over the old one.
    void write(const fs::path &path, const std::string &text) const {
        // The temporary name lies in the same folder, so the rename stays on one file system and
        // replaces the old file in one step. An old file exists until then, so the path gets
        // another inode even when the bytes are equal.
        const fs::path fresh = path.string() + ".new";
        ventorelle::test::write_text(fresh, text);
        fs::rename(fresh, path);
    }
    // Rewritten in place: the same inode, another size.
    void overwrite(const fs::path &path, const std::string &text) const {
        ventorelle::test::write_text(path, text);
    }

  private:
    ventorelle::test::TempDir dir_{"identity-test"};
};

std::string pem(std::string_view name) {
    return Pki::shared().text(name);
}

struct ReloadCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    std::function<void(const IdentityFiles &)> change;
    IdentityChange expected;
    const char *problem; // in the refusal line; nullptr for none
    friend void PrintTo(const ReloadCase &c, std::ostream *os) { *os << c.name; }
};

const ReloadCase kReloadCases[] = {
    {"Unchanged", [](const IdentityFiles &) {}, IdentityChange::unchanged, nullptr},
    {"RewrittenWithTheSameBytes",
     [](const IdentityFiles &f) { f.write(f.cert(), Pki::shared().client_cert_pem()); },
     IdentityChange::unchanged, nullptr},
    {"GoodNewPair",
     [](const IdentityFiles &f) {
         f.write(f.key(), pem(pki_file::kUntrustedClientKey));
         f.write(f.cert(), pem(pki_file::kUntrustedClientCert));
     },
     IdentityChange::renewed, nullptr},
    {"GoodNewPairRewrittenInPlace",
     [](const IdentityFiles &f) {
         f.overwrite(f.key(), pem(pki_file::kUntrustedClientKey));
         f.overwrite(f.cert(), pem(pki_file::kUntrustedClientCert));
     },
     IdentityChange::renewed, nullptr},
    {"KeyOfAnotherCertificate",
     [](const IdentityFiles &f) { f.write(f.key(), pem(pki_file::kClientOtherKey)); },
     IdentityChange::refused, "client_key_file"},
    {"NewCertificateOldKey",
     [](const IdentityFiles &f) { f.write(f.cert(), pem(pki_file::kUntrustedClientCert)); },
     IdentityChange::refused, "does not belong to the certificate"},
    {"ExpiredPair",
     [](const IdentityFiles &f) {
         // Both files are replaced so that key and certificate match and the dates are the only
         // ground for refusal. With the old key left, the expected text would depend on which
         // check comes first.
         f.write(f.key(), pem(pki_file::kExpiredClientKey));
         f.write(f.cert(), pem(pki_file::kExpiredClientCert));
     },
     IdentityChange::refused, "has expired: it was valid from 2020-01-01 00:00:00 UTC"},
    {"NotYetValidPair",
     [](const IdentityFiles &f) {
         f.write(f.key(), pem(pki_file::kFutureClientKey));
         f.write(f.cert(), pem(pki_file::kFutureClientCert));
     },
     IdentityChange::refused, "is not valid yet: it is valid from 2090-01-01 00:00:00 UTC"},
    {"CertificateRemoved", [](const IdentityFiles &f) { fs::remove(f.cert()); },
     IdentityChange::refused, "cannot read client_cert_file"},
    {"KeyUnreadable",
     [](const IdentityFiles &f) {
         // A directory at the key's path exists but cannot be read as a file, even by root, whom
         // cleared permission bits would not stop. The file has to go first, as create_directory()
         // fails where a file stands.
         fs::remove(f.key());
         fs::create_directory(f.key());
     },
     IdentityChange::refused, "cannot read client_key_file"},
    {"GarbageCertificate", [](const IdentityFiles &f) { f.write(f.cert(), "not a certificate\n"); },
     IdentityChange::refused, "is not a PEM certificate"},
};

class IdentityReloadTest : public ::testing::TestWithParam<ReloadCase> {
  protected:
    // The test counts the lines on stderr and expects none at all for an unchanged pair, so
    // chatter at other log levels must stay out.
    void SetUp() override { ventorelle::set_agent_log_level(LLL_ERR | LLL_USER); }

    // refresh() and the lines it logged.
    static std::pair<IdentityChange, std::string> refresh(ClientIdentity &identity) {
        testing::internal::CaptureStderr();
        const IdentityChange change = identity.refresh();
        return {change, testing::internal::GetCapturedStderr()};
    }

    IdentityFiles files_;
};

TEST_P(IdentityReloadTest, TakesAGoodPairAndRefusesAnyOtherOnce) {
    const ReloadCase &c = GetParam();
    ClientIdentity identity(files_.settings());
    const ventorelle::ClientCertStatus before = identity.status();
    ASSERT_EQ(before.subject, "CN=ventorelle-test-client");
    ASSERT_EQ(ventorelle::agent_status().snapshot().client_cert, before);

    c.change(files_);
    const auto [change, log] = refresh(identity);
    EXPECT_EQ(change, c.expected) << log;
    // The body line catches the first pair's key in the log, and the marker below catches the
    // header of any PEM private key, the new pair's included. Both hold for every row, renewals
    // and refusals alike.
    EXPECT_EQ(log.find(body_line(Pki::shared().client_key_pem())), std::string::npos) << log;
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos) << log;

    if (c.expected == IdentityChange::renewed) {
        EXPECT_EQ(identity.generation(), 1u);
        // The new certificate carries the same subject as the old one, so the subject cannot show
        // that the pair was swapped; only the PEM texts and the generation can.
        EXPECT_EQ(identity.cert_pem(), pem(pki_file::kUntrustedClientCert));
        EXPECT_EQ(identity.key_pem(), pem(pki_file::kUntrustedClientKey));
        EXPECT_EQ(ventorelle::agent_status().snapshot().client_cert, identity.status());
        EXPECT_NE(log.find("Client certificate renewed: CN=ventorelle-test-client"),
                  std::string::npos)
            << log;
    } else {
        // The pair in use stays, and so does what the operator sees of it.
        EXPECT_EQ(identity.generation(), 0u);
        // The file on disk has changed by now, or is gone, so this text can only match if the
        // holder kept its own copy of the pair.
        EXPECT_EQ(identity.cert_pem(), Pki::shared().client_cert_pem());
        EXPECT_EQ(identity.key_pem(), Pki::shared().client_key_pem());
        EXPECT_EQ(ventorelle::agent_status().snapshot().client_cert, before);
    }
    if (c.problem != nullptr) {
        // One line, naming the file and the reason.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find(c.problem), std::string::npos) << log;
        // The folder plus "client." is the common start of client.pem and client.key, so this
        // matches whichever of the two the refusal names.
        EXPECT_NE(log.find((files_.cert().parent_path() / "client.").string()), std::string::npos)
            << log;
    } else if (c.expected == IdentityChange::unchanged) {
        EXPECT_EQ(log, "");
    }

    // The same files again: nothing to read, nothing to log.
    const auto [again, again_log] = refresh(identity);
    // After a refusal this shows that the bad files are remembered and not reported at each
    // refresh; after a renewal, that the new pair has become the one compared against.
    EXPECT_EQ(again, IdentityChange::unchanged);
    EXPECT_EQ(again_log, "");
}

INSTANTIATE_TEST_SUITE_P(Changes, IdentityReloadTest, ::testing::ValuesIn(kReloadCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A refused change does not stick: the pair put right afterwards is taken.
TEST(IdentityReload, PairPutRightAfterARefusalIsTaken) {
    IdentityFiles files;
    ClientIdentity identity(files.settings());
    files.write(files.cert(), pem(pki_file::kUntrustedClientCert));
    ASSERT_EQ(identity.refresh(), IdentityChange::refused); // the key is still the old one
    files.write(files.key(), pem(pki_file::kUntrustedClientKey));
    // Only the key has changed since the refusal, so the certificate refused a moment ago must be
    // considered again with it. The generation ends at 1, not 2, because a refusal does not count.
    EXPECT_EQ(identity.refresh(), IdentityChange::renewed);
    EXPECT_EQ(identity.cert_pem(), pem(pki_file::kUntrustedClientCert));
    EXPECT_EQ(identity.generation(), 1u);
}

// Without a client identity there are no files to look at.
TEST(IdentityReload, NoIdentityHasNothingToRead) {
    ClientIdentity none;
    EXPECT_EQ(none.refresh(), IdentityChange::unchanged);
    EXPECT_TRUE(none.cert_pem().empty());
    EXPECT_FALSE(none.expiry_notice(std::chrono::system_clock::now()));
}

struct NoticeCase {
    const char *name;
    std::chrono::hours expires_in; // from now; negative: expired
    // How long before now the last notice was logged: empty for never, negative for a time still
    // ahead of now.
    std::optional<std::chrono::hours> last_ago;
    bool due;
};

// Once a day from 30 days ahead of the expiry, and on after it.
TEST(IdentityExpiryNotice, LoggedOnceADayWithinThirtyDays) {
    // Both bounds are inclusive: exactly 30 days ahead is due and 31 is not; a last notice 24 h
    // old allows another and one 23 h old does not. Expiry does not lift the daily limit, as the
    // row logged an hour ago shows. With -2h the last notice lies two hours in the future, and it
    // must not silence the notices until the clock catches up.
    const NoticeCase cases[] = {
        {"ThirtyOneDaysAhead", 31 * 24h, {}, false},
        {"ThirtyDaysAhead", 30 * 24h, {}, true},
        {"TenDaysAheadLoggedYesterday", 10 * 24h, 24h, true},
        {"TenDaysAheadLogged23hAgo", 10 * 24h, 23h, false},
        {"ExpiredNeverLogged", -1h, {}, true},
        {"ExpiredLoggedAnHourAgo", -48h, 1h, false},
        {"ClockSetBackBeforeTheLastLine", 5 * 24h, -2h, true},
    };
    // Read once for all rows: a second reading would move the differences off the exact 30 days
    // and 24 h that the table tests.
    const auto now = std::chrono::system_clock::now();
    for (const NoticeCase &c : cases) {
        const auto last = c.last_ago ? std::optional(now - *c.last_ago) : std::nullopt;
        EXPECT_EQ(ventorelle::expiry_notice_due(now + c.expires_in, now, last), c.due) << c.name;
    }
}

// The holder says when its certificate expires, and once a day only.
TEST(IdentityExpiryNotice, NamesTheFileSubjectAndDate) {
    IdentityFiles files;
    ClientIdentity identity(files.settings());
    const auto expires = *identity.status().expires;
    EXPECT_FALSE(identity.expiry_notice(expires - 31 * 24h));
    // Twelve days and one hour ahead reads as "in 12 days". The call at 31 days returned nothing
    // and must not have used up the day's notice.
    const auto line = identity.expiry_notice(expires - 12 * 24h - 1h);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(files.cert().string()), std::string::npos) << *line;
    EXPECT_NE(line->find("CN=ventorelle-test-client"), std::string::npos) << *line;
    EXPECT_NE(line->find("in 12 days"), std::string::npos) << *line;
    // One hour after the last notice, so nothing is due although the expiry is near. The next call
    // comes 12 days and 2 hours after that notice and is due again.
    EXPECT_FALSE(identity.expiry_notice(expires - 12 * 24h));
    const auto after = identity.expiry_notice(expires + 1h);
    ASSERT_TRUE(after);
    EXPECT_NE(after->find("expired at"), std::string::npos) << *after;
}

} // namespace
