// Reading the settings file: good files give the record, each bad one a
// single clear line naming the file and line, never a secret value.
#include "net/settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ventorelle-settings-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::ofstream(dir_ / "client.pem") << "CERT PEM";
        std::ofstream(dir_ / "client.key") << "KEY PEM";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string &text) {
        const fs::path p = dir_ / "ventorelle.conf";
        std::ofstream(p) << text;
        return p.string();
    }
    std::string base() const {
        return "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n";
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
                             "download_pass = s3cr3\n"
                             "client_cert_file = " +
                             (dir_ / "client.pem").string() +
                             "\nclient_key_file = " + (dir_ / "client.key").string() + "\n";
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
    EXPECT_EQ(s->client_cert_pem, "CERT PEM");
    EXPECT_EQ(s->client_key_pem, "KEY PEM");
}

struct BadCase {
    const char *name;
    std::string text;     // appended to a valid file, or the whole file
    bool replace;         // the text is the whole file
    const char *location; // ":N: " expected after the path, or ": " for the file
    const char *problem;  // part of the message
};

void PrintTo(const BadCase &c, std::ostream *os) {
    *os << c.name;
}

class BadSettingsTest : public SettingsTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadSettingsTest, OneClearLineWithoutSecrets) {
    const auto &c = GetParam();
    const std::string path = write(c.replace ? c.text : base() + c.text);
    ventorelle::SettingsError err;
    EXPECT_FALSE(ventorelle::load_net_settings(path, err));
    EXPECT_EQ(err.message.rfind(path + c.location, 0), 0u) << err.message;
    EXPECT_NE(err.message.find(c.problem), std::string::npos) << err.message;
    EXPECT_EQ(err.message.find('\n'), std::string::npos);
    EXPECT_EQ(err.message.find("KEY PEM"), std::string::npos);
    EXPECT_EQ(err.message.find("zz&9"), std::string::npos);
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
        BadCase{"missing_cert_file",
                "client_cert_file = /nonexistent/c.pem\nclient_key_file = /nonexistent/k.pem\n",
                false, ":3: ", "cannot read client_cert_file /nonexistent/c.pem"},
        BadCase{"cert_without_key", "client_cert_file = /etc/hostname\n", false,
                ":3: ", "given together"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(SettingsTest, MissingFileIsNamed) {
    ventorelle::SettingsError err;
    const std::string path = (dir_ / "absent.conf").string();
    EXPECT_FALSE(ventorelle::load_net_settings(path, err));
    EXPECT_EQ(err.message, path + ": cannot read settings file: No such file or directory");
}

TEST_F(SettingsTest, UnreadableKeyFileIsNamedButNotShown) {
    // root reads any file, so a folder stands for an unreadable key.
    const fs::path key = dir_ / "key-folder";
    fs::create_directory(key);
    const std::string text = base() + "client_cert_file = " + (dir_ / "client.pem").string() +
                             "\nclient_key_file = " + key.string() + "\n";
    ventorelle::SettingsError err;
    EXPECT_FALSE(ventorelle::load_net_settings(write(text), err));
    EXPECT_NE(err.message.find(":4: cannot read client_key_file " + key.string()),
              std::string::npos)
        << err.message;
}

} // namespace
