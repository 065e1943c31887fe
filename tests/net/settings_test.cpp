// Reading the settings file: good files give the record, each bad one a
// single clear line naming the file and line, never a secret value. Files
// that are not regular files are refused without blocking, and the client
// identity is checked with the same test PKI the peers use.
#include "net/settings/settings.h"
#include "net/settings/settings_access.h"

#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ventorelle::test::Pki;
using ventorelle::test::Watchdog;
namespace pki_file = ventorelle::test::pki_file;

namespace {

// A line of the key's base64 body: no message may show it.
std::string key_body_line() {
    const std::string key = Pki::shared().client_key_pem();
    const auto first = key.find('\n') + 1;
    return key.substr(first, key.find('\n', first) - first);
}

struct PkeyFree {
    void operator()(EVP_PKEY *k) const noexcept { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO *b) const noexcept { BIO_free(b); }
};

std::string bio_text(BIO *bio) {
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// A private key of a type the TLS set-up cannot use.
std::string ed25519_key_pem() {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(out.get());
}

// The client key, encrypted with a pass phrase that the agent never has.
std::string encrypted_client_key_pem() {
    const std::string pem = Pki::shared().client_key_pem();
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    char pass[] = "hunter22";
    PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), pass,
                                  static_cast<int>(sizeof pass - 1), nullptr, nullptr);
    return bio_text(out.get());
}

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ventorelle-settings-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path() const { return (dir_ / "ventorelle.conf").string(); }
    std::string write(const std::string &text) const {
        std::ofstream(path(), std::ios::binary) << text;
        return path();
    }
    static std::string base() {
        return "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n";
    }
    static std::string identity(const fs::path &cert, const fs::path &key) {
        return "client_cert_file = " + cert.string() + "\nclient_key_file = " + key.string() + "\n";
    }
    static std::string good_identity() {
        const Pki &pki = Pki::shared();
        return identity(pki.file(pki_file::kClientCert), pki.file(pki_file::kClientKey));
    }

    fs::path dir_;
};

TEST_F(SettingsTest, DefaultsApplyWhenOnlyRequiredValuesAreGiven) {
    ventorelle::SettingsError err;
    auto s = ventorelle::load_net_settings(write(base()), err);
    ASSERT_TRUE(s) << err.message;
    EXPECT_EQ(s->sync_server_address, "127.0.0.1");
    EXPECT_EQ(s->server_host_name, "localhost");
    EXPECT_EQ(s->sync_server_port, 8002);
    EXPECT_EQ(s->sync_path, "/");
    EXPECT_EQ(s->sync_protocol_name, "lws-mv-zr5-comm");
    EXPECT_EQ(s->download_port, 443);
    EXPECT_EQ(s->download_pass, "m4927");
    EXPECT_TRUE(s->client_cert_pem.empty());
    EXPECT_TRUE(s->client_key_pem.empty());
}

TEST_F(SettingsTest, EveryKeyCommentsBlanksAndSpacing) {
    const std::string text = "# deployment\n\n"
                             "sync_server_address=10.1.2.3\n"
                             "  server_host_name   =   sync.example  \n"
                             "sync_server_port = 9443\n"
                             "sync_path = /ws\n"
                             "sync_protocol_name = other-proto\n"
                             "download_port = 8443\n"
                             "download_pass = s3cr3\n" +
                             good_identity();
    ventorelle::SettingsError err;
    auto s = ventorelle::load_net_settings(write(text), err);
    ASSERT_TRUE(s) << err.message;
    EXPECT_EQ(s->sync_server_address, "10.1.2.3");
    EXPECT_EQ(s->server_host_name, "sync.example");
    EXPECT_EQ(s->sync_server_port, 9443);
    EXPECT_EQ(s->sync_path, "/ws");
    EXPECT_EQ(s->sync_protocol_name, "other-proto");
    EXPECT_EQ(s->download_port, 8443);
    EXPECT_EQ(s->download_pass, "s3cr3");
    EXPECT_EQ(s->client_cert_pem, Pki::shared().client_cert_pem());
    EXPECT_EQ(s->client_key_pem, Pki::shared().client_key_pem());
}

// Files written elsewhere: a byte-order mark, CR LF line ends, a file of
// exactly the largest size.
struct GoodCase {
    const char *name;
    std::string text;
};

void PrintTo(const GoodCase &c, std::ostream *os) {
    *os << c.name;
}

class GoodSettingsTest : public SettingsTest, public ::testing::WithParamInterface<GoodCase> {};

TEST_P(GoodSettingsTest, IsRead) {
    ventorelle::SettingsError err;
    auto s = ventorelle::load_net_settings(write(GetParam().text), err);
    ASSERT_TRUE(s) << err.message;
    EXPECT_EQ(s->sync_server_address, "127.0.0.1");
    EXPECT_EQ(s->server_host_name, "localhost");
    EXPECT_EQ(s->sync_path, "/p");
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoodSettingsTest,
    ::testing::Values(
        GoodCase{"utf8_byte_order_mark",
                 "\xEF\xBB\xBFsync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                 "sync_path = /p\n"},
        GoodCase{"crlf_line_ends",
                 "sync_server_address = 127.0.0.1\r\nserver_host_name = localhost\r\n"
                 "sync_path = /p\r\n"},
        GoodCase{"exactly_64_KiB",
                 [] {
                     std::string text = "sync_server_address = 127.0.0.1\nserver_host_name = "
                                        "localhost\nsync_path = /p\n#";
                     text.resize(ventorelle::kMaxSettingsFileSize - 1, 'x');
                     return text + "\n";
                 }()}),
    [](const auto &p) { return std::string(p.param.name); });

// What the two names of the server take: a host name, and for the address
// also an IP address of either family.
struct NameCase {
    const char *name;
    std::string address;
    std::string host;
};

void PrintTo(const NameCase &c, std::ostream *os) {
    *os << c.name;
}

class ServerNameTest : public SettingsTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ServerNameTest, IsTakenAsWritten) {
    const NameCase &c = GetParam();
    ventorelle::SettingsError err;
    auto s = ventorelle::parse_net_settings("sync_server_address = " + c.address +
                                                "\nserver_host_name = " + c.host + "\n",
                                            "<text>", err);
    ASSERT_TRUE(s) << err.message;
    EXPECT_EQ(s->sync_server_address, c.address);
    EXPECT_EQ(s->server_host_name, c.host);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerNameTest,
    ::testing::Values(NameCase{"ipv4_and_a_dns_name", "192.0.2.10", "sync.example.com"},
                      NameCase{"names_with_hyphen_digits_underscore", "sync-1.example.com",
                               "dl_2.example-host.net"},
                      NameCase{"ipv6_address", "2001:db8::a", "localhost"},
                      NameCase{"ipv6_loopback_and_an_ipv4_host", "::1", "127.0.0.1"},
                      NameCase{"longest_name", std::string(253, 'a'), std::string(253, 'b')}),
    [](const auto &p) { return std::string(p.param.name); });

constexpr const char *kHostHint =
    "is not a host name: server_host_name takes a host name only, e.g. sync.example.com; the "
    "port is sync_server_port";
constexpr const char *kAddressHint =
    "is not a host name or IP address: sync_server_address takes a host name or IP address "
    "only, e.g. 192.0.2.10; the port is sync_server_port";

struct BadCase {
    const char *name;
    std::string text;     // appended to a valid file, or the whole file
    bool replace;         // the text is the whole file
    const char *location; // ":N: " expected after the path, or ": " for the file
    std::string problem;  // part of the message
};

void PrintTo(const BadCase &c, std::ostream *os) {
    *os << c.name;
}

class BadSettingsTest : public SettingsTest, public ::testing::WithParamInterface<BadCase> {};

// Every check, the file-less parser's too: its message is the same but for
// the name it was given.
TEST_P(BadSettingsTest, OneClearLineWithoutSecrets) {
    const auto &c = GetParam();
    const std::string text = c.replace ? c.text : base() + c.text;
    for (const bool from_file : {true, false}) {
        SCOPED_TRACE(from_file ? "load_net_settings" : "parse_net_settings");
        ventorelle::SettingsError err;
        const std::string name = from_file ? write(text) : "<text>";
        if (from_file) {
            EXPECT_FALSE(ventorelle::load_net_settings(name, err));
        } else {
            EXPECT_FALSE(ventorelle::parse_net_settings(text, name, err));
        }
        EXPECT_EQ(err.message.rfind(name + c.location, 0), 0u) << err.message;
        EXPECT_NE(err.message.find(c.problem), std::string::npos) << err.message;
        for (const char ch : err.message) {
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int(ch) << " in " << err.message;
        }
        EXPECT_EQ(err.message.find("zz&9"), std::string::npos);
        EXPECT_EQ(err.message.find("[31m"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadSettingsTest,
    ::testing::Values(
        BadCase{"unknown_key", "colour = blue\n", false, ":3: ", "unknown key \"colour\""},
        BadCase{"no_equals", "sync_path /x\n", false, ":3: ", "key = value"},
        BadCase{"port_text", "sync_server_port = 80a\n", false, ":3: ", "1 to 65535"},
        BadCase{"port_zero", "download_port = 0\n", false, ":3: ", "1 to 65535"},
        BadCase{"port_too_big", "sync_server_port = 65536\n", false, ":3: ", "1 to 65535"},
        BadCase{"port_negative", "download_port = -1\n", false, ":3: ", "1 to 65535"},
        BadCase{"no_address", "server_host_name = localhost\n", true, ": ",
                "sync_server_address is missing"},
        BadCase{"no_host", "sync_server_address = 127.0.0.1\n", true, ": ",
                "server_host_name is missing"},
        BadCase{"empty_host", "sync_server_address = 1.2.3.4\nserver_host_name =\n", true, ": ",
                "server_host_name is missing"},
        BadCase{"pass_breaks_query", "download_pass = zz&9\n", false, ":3: ", "download_pass"},
        BadCase{"relative_path", "sync_path = ws\n", false, ":3: ", "sync_path"},
        BadCase{"protocol_with_blank", "sync_protocol_name = a b\n", false,
                ":3: ", "sync_protocol_name"},
        BadCase{"empty_protocol", "sync_protocol_name =\n", false, ":3: ", "sync_protocol_name"},
        BadCase{"cert_without_key", "client_cert_file = /etc/hostname\n", false,
                ":3: ", "given together"},
        BadCase{"key_given_twice", "sync_server_port = 1\n\nsync_server_port = 2\n", false,
                ":5: ", "\"sync_server_port\" is given a second time (first on line 3)"},
        BadCase{"required_key_given_twice", "server_host_name = other\n", false,
                ":3: ", "\"server_host_name\" is given a second time (first on line 2)"},
        BadCase{"nul_in_value", std::string("sync_path = /a\0b\n", 17), false,
                ":3: ", "the value of \"sync_path\" holds a control character"},
        BadCase{"cr_in_value", "server_host_name = local\rhost\n", true,
                ":1: ", "the value of \"server_host_name\" holds a control character"},
        BadCase{"escape_in_secret_value", "download_pass = pass\x1b[31m\n", false,
                ":3: ", "the value of \"download_pass\" holds a control character"},
        BadCase{"tab_inside_value", "sync_path = /a\tb\n", false, ":3: ", "control character"},
        BadCase{"control_characters_in_quoted_key_are_escaped", "col\x1b[2Jour\x7f = 1\n", false,
                ":3: ", "unknown key \"col\\x1B[2Jour\\x7F\""},
        BadCase{"quoted_key_is_cut_to_64_characters", std::string(200, 'k') + " = 1\n", false,
                ":3: ", "unknown key \"" + std::string(64, 'k') + "\"..."},
        BadCase{"host_name_with_scheme",
                "sync_server_address = 127.0.0.1\nserver_host_name = https://sync.example.com\n",
                true, ":2: ", std::string("\"https://sync.example.com\" ") + kHostHint},
        BadCase{"host_name_with_port",
                "sync_server_address = 127.0.0.1\nserver_host_name = sync.example.com:8002\n", true,
                ":2: ", std::string("\"sync.example.com:8002\" ") + kHostHint},
        BadCase{"host_name_with_path",
                "sync_server_address = 127.0.0.1\nserver_host_name = sync.example.com/ws\n", true,
                ":2: ", kHostHint},
        BadCase{"host_name_in_double_quotes",
                "sync_server_address = 127.0.0.1\nserver_host_name = \"sync.example.com\"\n", true,
                ":2: ", std::string("\"\\\"sync.example.com\\\"\" ") + kHostHint},
        BadCase{"host_name_in_single_quotes",
                "sync_server_address = 127.0.0.1\nserver_host_name = 'sync.example.com'\n", true,
                ":2: ", kHostHint},
        BadCase{"host_name_with_blank",
                "sync_server_address = 127.0.0.1\nserver_host_name = sync example.com\n", true,
                ":2: ", kHostHint},
        BadCase{"host_name_with_user",
                "sync_server_address = 127.0.0.1\nserver_host_name = me@sync.example.com\n", true,
                ":2: ", kHostHint},
        // The certificate's name check cannot take an IPv6 address as a host.
        BadCase{"host_name_as_ipv6_address",
                "sync_server_address = 127.0.0.1\nserver_host_name = ::1\n", true,
                ":2: ", kHostHint},
        BadCase{"host_name_over_253_characters",
                "sync_server_address = 127.0.0.1\nserver_host_name = " + std::string(254, 'h') +
                    "\n",
                true, ":2: ", kHostHint},
        BadCase{"host_name_begins_with_hyphen",
                "sync_server_address = 127.0.0.1\nserver_host_name = -sync.example.com\n", true,
                ":2: ", kHostHint},
        BadCase{"address_with_scheme",
                "sync_server_address = wss://192.0.2.10\nserver_host_name = localhost\n", true,
                ":1: ", std::string("\"wss://192.0.2.10\" ") + kAddressHint},
        BadCase{"address_with_port",
                "sync_server_address = 192.0.2.10:8002\nserver_host_name = localhost\n", true,
                ":1: ", kAddressHint},
        BadCase{"address_with_path",
                "sync_server_address = 192.0.2.10/\nserver_host_name = localhost\n", true,
                ":1: ", kAddressHint},
        BadCase{"address_in_quotes",
                "sync_server_address = \"192.0.2.10\"\nserver_host_name = localhost\n", true,
                ":1: ", kAddressHint},
        BadCase{"ipv6_address_in_brackets",
                "sync_server_address = [::1]\nserver_host_name = localhost\n", true,
                ":1: ", kAddressHint},
        BadCase{"ipv6_address_with_port",
                "sync_server_address = [::1]:8002\nserver_host_name = localhost\n", true,
                ":1: ", kAddressHint},
        BadCase{"empty_cert_file", "client_cert_file =\nclient_key_file = /etc/hostname\n", false,
                ":3: ", "client_cert_file is empty"},
        BadCase{"empty_key_file", "client_cert_file = /etc/hostname\nclient_key_file =  \n", false,
                ":4: ", "client_key_file is empty"}),
    [](const auto &p) { return std::string(p.param.name); });

// What the settings name on disk: the file itself, the certificate and the
// key. Each row lays out its files in the test's folder and returns the
// settings text, or an empty text when it replaced the settings file itself.
struct FileCase {
    const char *name;
    std::string (*lay_out)(const fs::path &dir, const std::string &settings);
    const char *location;
    std::string problem;
};

void PrintTo(const FileCase &c, std::ostream *os) {
    *os << c.name;
}

std::string identity_with(const fs::path &dir, const std::string &cert, const std::string &key) {
    ventorelle::test::write_text(dir / "cert.pem", cert);
    ventorelle::test::write_text(dir / "key.pem", key);
    return "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
           "client_cert_file = " +
           (dir / "cert.pem").string() + "\nclient_key_file = " + (dir / "key.pem").string() + "\n";
}

std::string good_cert() {
    return Pki::shared().client_cert_pem();
}

class SettingsFileTest : public SettingsTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SettingsFileTest, IsRefusedPromptlyWithOneLine) {
    const FileCase &c = GetParam();
    const std::string text = c.lay_out(dir_, path());
    if (!text.empty()) {
        write(text);
    }
    ventorelle::SettingsError err;
    {
        Watchdog watchdog;
        EXPECT_FALSE(ventorelle::load_net_settings(path(), err));
    }
    EXPECT_EQ(err.message.rfind(path() + c.location, 0), 0u) << err.message;
    EXPECT_NE(err.message.find(c.problem), std::string::npos) << err.message;
    EXPECT_EQ(err.message.find('\n'), std::string::npos);
    EXPECT_EQ(err.message.find(key_body_line()), std::string::npos) << err.message;
    EXPECT_EQ(err.message.find("PRIVATE KEY"), std::string::npos) << err.message;
}

std::string settings_fifo(const fs::path &, const std::string &settings) {
    ::mkfifo(settings.c_str(), 0600);
    return {};
}

std::string settings_folder(const fs::path &, const std::string &settings) {
    fs::create_directory(settings);
    return {};
}

std::string settings_device(const fs::path &, const std::string &settings) {
    fs::create_symlink("/dev/zero", settings);
    return {};
}

std::string settings_too_long(const fs::path &, const std::string &) {
    std::string text = "sync_server_address = 127.0.0.1\n#";
    text.resize(ventorelle::kMaxSettingsFileSize, 'x');
    return text + "\n";
}

std::string missing_cert(const fs::path &, const std::string &) {
    return "sync_server_address = 127.0.0.1\nserver_host_name = h\n"
           "client_cert_file = /nonexistent/c.pem\nclient_key_file = /nonexistent/k.pem\n"
           "download_pass = zz9\n";
}

std::string long_missing_cert(const fs::path &, const std::string &) {
    return "sync_server_address = 127.0.0.1\nserver_host_name = h\n"
           "client_cert_file = /nonexistent/" +
           std::string(100, 'c') + "\nclient_key_file = /nonexistent/k.pem\n";
}

std::string cert_fifo(const fs::path &dir, const std::string &) {
    std::string text = identity_with(dir, "", Pki::shared().client_key_pem());
    fs::remove(dir / "cert.pem");
    ::mkfifo((dir / "cert.pem").c_str(), 0600);
    return text;
}

std::string key_at(const std::string &key_path) {
    return "sync_server_address = 127.0.0.1\nserver_host_name = h\nclient_cert_file = " +
           Pki::shared().file(pki_file::kClientCert).string() + "\nclient_key_file = " + key_path +
           "\n";
}

std::string key_endless_device(const fs::path &, const std::string &) {
    return key_at("/dev/zero");
}

std::string key_folder(const fs::path &dir, const std::string &) {
    fs::create_directory(dir / "key-folder");
    return key_at((dir / "key-folder").string());
}

std::string cert_unparsable(const fs::path &dir, const std::string &) {
    return identity_with(dir,
                         "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                         "-----END CERTIFICATE-----\n",
                         Pki::shared().client_key_pem());
}

std::string cert_is_a_key(const fs::path &dir, const std::string &) {
    return identity_with(dir, Pki::shared().client_key_pem(), Pki::shared().client_key_pem());
}

std::string cert_after_text(const fs::path &dir, const std::string &) {
    return identity_with(dir, "Bag Attributes\n" + good_cert(), Pki::shared().client_key_pem());
}

std::string key_unparsable(const fs::path &dir, const std::string &) {
    return identity_with(dir, good_cert(),
                         "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
}

std::string key_encrypted(const fs::path &dir, const std::string &) {
    return identity_with(dir, good_cert(), encrypted_client_key_pem());
}

std::string key_is_a_cert(const fs::path &dir, const std::string &) {
    return identity_with(dir, good_cert(), good_cert());
}

std::string key_ed25519(const fs::path &dir, const std::string &) {
    return identity_with(dir, good_cert(), ed25519_key_pem());
}

std::string key_of_other_cert(const fs::path &dir, const std::string &) {
    return identity_with(dir, good_cert(), Pki::shared().client_other_key_pem());
}

std::string pair_of_two_identities(const fs::path &dir, const std::string &) {
    return identity_with(dir, Pki::shared().text(pki_file::kUntrustedClientCert),
                         Pki::shared().client_key_pem());
}

const FileCase kFileCases[] = {
    {"settings_path_is_a_fifo", settings_fifo, ": ",
     "cannot read settings file: not a regular file"},
    {"settings_path_is_a_folder", settings_folder, ": ",
     "cannot read settings file: not a regular file"},
    {"settings_path_is_a_device", settings_device, ": ",
     "cannot read settings file: not a regular file"},
    {"settings_over_64_KiB", settings_too_long, ": ",
     "cannot read settings file: larger than 65536 bytes"},
    {"missing_cert_file", missing_cert,
     ":3: ", "cannot read client_cert_file \"/nonexistent/c.pem\": No such file or directory"},
    {"long_path_is_cut_in_the_message", long_missing_cert, ":3: ",
     "cannot read client_cert_file \"/nonexistent/" + std::string(51, 'c') +
         "\"...: No such file or directory"},
    {"cert_path_is_a_fifo", cert_fifo, ":3: ", "cert.pem\": not a regular file"},
    {"key_path_is_an_endless_device", key_endless_device,
     ":4: ", "cannot read client_key_file \"/dev/zero\": not a regular file"},
    {"key_path_is_a_folder", key_folder, ":4: ", "key-folder\": not a regular file"},
    {"certificate_that_does_not_parse", cert_unparsable,
     ":3: ", "cert.pem\" is not a PEM certificate"},
    {"key_given_as_certificate", cert_is_a_key, ":3: ", "cert.pem\" is not a PEM certificate"},
    {"certificate_after_other_text", cert_after_text,
     ":3: ", "cert.pem\" is not a PEM certificate"},
    {"key_that_does_not_parse", key_unparsable,
     ":4: ", "key.pem\" is not an unencrypted PEM private key"},
    {"encrypted_key", key_encrypted, ":4: ", "key.pem\" is not an unencrypted PEM private key"},
    {"certificate_given_as_key", key_is_a_cert,
     ":4: ", "key.pem\" is not an unencrypted PEM private key"},
    {"key_of_an_unusable_type", key_ed25519,
     ":4: ", "key.pem\" holds a key that is neither RSA nor EC"},
    {"key_of_another_certificate", key_of_other_cert,
     ":4: ", "key.pem\" does not belong to the certificate of client_cert_file"},
    {"pair_from_two_identities", pair_of_two_identities,
     ":4: ", "does not belong to the certificate"},
};

INSTANTIATE_TEST_SUITE_P(Table, SettingsFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(SettingsTest, MissingFileIsNamed) {
    ventorelle::SettingsError err;
    const std::string path = (dir_ / "absent.conf").string();
    EXPECT_FALSE(ventorelle::load_net_settings(path, err));
    EXPECT_EQ(err.message, path + ": cannot read settings file: No such file or directory");
}

// A client certificate out of its dates is still taken, since the clock may
// be what is wrong, but the report warns of it with the dates.
struct DatesCase {
    const char *name;
    std::string_view cert;
    std::string_view key;
    std::string warning; // after "<file>:3: client_cert_file \"<cert>\""; empty: none
};

void PrintTo(const DatesCase &c, std::ostream *os) {
    *os << c.name;
}

class CertificateDatesTest : public SettingsTest,
                             public ::testing::WithParamInterface<DatesCase> {};

TEST_P(CertificateDatesTest, IsTakenAndWarnedOf) {
    const DatesCase &c = GetParam();
    const Pki &pki = Pki::shared();
    ventorelle::SettingsError err;
    ventorelle::SettingsReport report;
    auto s = ventorelle::load_net_settings(
        write(base() + identity(pki.file(c.cert), pki.file(c.key))), err, &report);
    ASSERT_TRUE(s) << err.message;
    EXPECT_EQ(s->client_cert_pem, pki.text(c.cert));
    if (c.warning.empty()) {
        EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
    } else {
        // The machine's clock follows the dates.
        ASSERT_EQ(report.warnings.size(), 1u);
        const std::string dates =
            path() + ":3: client_cert_file \"" + pki.file(c.cert).string() + "\"" + c.warning;
        EXPECT_EQ(report.warnings.front().substr(0, dates.size()), dates);
        // "; this machine's clock reads 2027-01-04 00:01:10 UTC"
        const std::string clock = report.warnings.front().substr(dates.size());
        const std::string reads = "; this machine's clock reads ";
        EXPECT_EQ(clock.substr(0, reads.size()), reads) << clock;
        EXPECT_EQ(clock.size(), reads.size() + std::string("2027-01-04 00:01:10 UTC").size())
            << clock;
        EXPECT_TRUE(clock.ends_with(" UTC")) << clock;
    }
    ASSERT_EQ(report.files.size(), 3u);
    EXPECT_EQ(report.files[0].path, path());
    EXPECT_EQ(report.files[1].path, pki.file(c.cert).string());
    EXPECT_EQ(report.files[1].line, 3);
    EXPECT_EQ(report.files[1].key, "client_cert_file");
    EXPECT_EQ(report.files[2].path, pki.file(c.key).string());
    EXPECT_EQ(report.files[2].line, 4);
    EXPECT_EQ(report.files[2].key, "client_key_file");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CertificateDatesTest,
    ::testing::Values(
        DatesCase{"within_its_dates", pki_file::kClientCert, pki_file::kClientKey, ""},
        DatesCase{"expired", pki_file::kExpiredClientCert, pki_file::kExpiredClientKey,
                  " has expired: it was valid from 2020-01-01 00:00:00 UTC to 2020-12-31 "
                  "23:59:59 UTC"},
        DatesCase{"not_yet_valid", pki_file::kFutureClientCert, pki_file::kFutureClientKey,
                  " is not valid yet: it is valid from 2090-01-01 00:00:00 UTC to 2099-12-31 "
                  "23:59:59 UTC"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(SettingsTest, ReportWithoutIdentityNamesTheSettingsFileAlone) {
    ventorelle::SettingsError err;
    ventorelle::SettingsReport report;
    ASSERT_TRUE(ventorelle::load_net_settings(write(base()), err, &report)) << err.message;
    EXPECT_TRUE(report.warnings.empty());
    ASSERT_EQ(report.files.size(), 1u);
    EXPECT_EQ(report.files[0].path, path());
    EXPECT_EQ(report.files[0].line, 0);
}

// What the service's user can open of what root read, tried as "nobody".
// Each row changes the modes or owners of a layout where everything is
// readable: the key through the user's own group.
struct AccessCase {
    const char *name;
    void (*spoil)(const fs::path &settings, const fs::path &id);
    const char *location; // ":N: " or ": " after the settings file's name
    std::string problem;  // part of the line; empty: every file opens
};

void PrintTo(const AccessCase &c, std::ostream *os) {
    *os << c.name;
}

// A group that no user but root is given here.
constexpr gid_t kRootOnlyGroup = 4242;

class ReadableAsTest : public SettingsTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ReadableAsTest, OpensEachFileAsTheServiceWould) {
    const AccessCase &c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "opening files as another user needs root";
    }
    const auto user = ventorelle::find_service_user("nobody");
    if (!user) {
        GTEST_SKIP() << "no user nobody on this machine";
    }
    const fs::path id = dir_ / "id";
    fs::create_directory(id);
    fs::copy_file(Pki::shared().file(pki_file::kClientCert), id / "cert.pem");
    fs::copy_file(Pki::shared().file(pki_file::kClientKey), id / "key.pem");
    write(base() + identity(id / "cert.pem", id / "key.pem"));
    for (const auto &[p, mode] :
         {std::pair{dir_, 0755}, std::pair{id, 0755}, std::pair{fs::path(path()), 0644},
          std::pair{id / "cert.pem", 0644}, std::pair{id / "key.pem", 0640}}) {
        ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0) << p;
    }
    ASSERT_EQ(::chown((id / "key.pem").c_str(), 0, user->gid), 0);
    if (c.spoil != nullptr) {
        c.spoil(path(), id);
    }
    ventorelle::SettingsError err;
    ventorelle::SettingsReport report;
    ASSERT_TRUE(ventorelle::load_net_settings(path(), err, &report)) << err.message;

    // Root's supplementary groups must not stay with the user: the check
    // runs with one that only root has.
    std::vector<gid_t> saved(static_cast<std::size_t>(::getgroups(0, nullptr)));
    ASSERT_EQ(::getgroups(static_cast<int>(saved.size()), saved.data()),
              static_cast<int>(saved.size()));
    const gid_t roots_group = kRootOnlyGroup;
    ASSERT_EQ(::setgroups(1, &roots_group), 0);
    const std::string line = ventorelle::check_readable_as(*user, report.files);
    ASSERT_EQ(::setgroups(saved.size(), saved.data()), 0);
    if (c.problem.empty()) {
        EXPECT_EQ(line, "");
    } else {
        EXPECT_EQ(line.rfind(path() + c.location, 0), 0u) << line;
        EXPECT_NE(line.find(c.problem), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadableAsTest,
    ::testing::Values(AccessCase{"readable_through_its_group", nullptr, "", ""},
                      AccessCase{"key_for_root_alone",
                                 [](const fs::path &, const fs::path &id) {
                                     ASSERT_EQ(::chmod((id / "key.pem").c_str(), 0600), 0);
                                 },
                                 ":4: ", "user nobody cannot read client_key_file \""},
                      AccessCase{"key_for_a_group_of_root",
                                 [](const fs::path &, const fs::path &id) {
                                     ASSERT_EQ(::chown((id / "key.pem").c_str(), 0, kRootOnlyGroup),
                                               0);
                                 },
                                 ":4: ", "key.pem\": Permission denied"},
                      AccessCase{"settings_for_root_alone",
                                 [](const fs::path &settings, const fs::path &) {
                                     ASSERT_EQ(::chmod(settings.c_str(), 0600), 0);
                                 },
                                 ": ",
                                 "user nobody cannot read the settings file: Permission denied"},
                      AccessCase{"identity_in_a_closed_folder",
                                 [](const fs::path &, const fs::path &id) {
                                     ASSERT_EQ(::chmod(id.c_str(), 0700), 0);
                                 },
                                 ":3: ", "user nobody cannot read client_cert_file \""}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(SettingsTest, IdentityOfAnotherCaIsStillAValidPair) {
    // Whether a server trusts the issuer is the server's judgement, not a
    // bad setting.
    const Pki &pki = Pki::shared();
    ventorelle::SettingsError err;
    auto s = ventorelle::load_net_settings(
        write(base() + identity(pki.file(pki_file::kUntrustedClientCert),
                                pki.file(pki_file::kUntrustedClientKey))),
        err);
    ASSERT_TRUE(s) << err.message;
    EXPECT_EQ(s->client_key_pem, pki.text(pki_file::kUntrustedClientKey));
}

} // namespace
