// What both network contexts share: their creation parameters, and the log
// emitter that keeps the download pass out of every line, the library's own
// lines included.
#include "net/net_profile.h"
#include "net/settings.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

constexpr const char *kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr const char *kKey = "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";

void use_settings(const std::string &cert, const std::string &key, const std::string &pass) {
    NetSettings s;
    s.server_host_name = "localhost";
    s.client_cert_pem = cert;
    s.client_key_pem = key;
    s.download_pass = pass;
    ventorelle::install_net_settings(std::move(s));
}

const lws_protocols kTable[] = {
    {"http", lws_callback_http_dummy, 0, 0, 0, nullptr, 0},
    LWS_PROTOCOL_LIST_TERM,
};

TEST(NetProfile, ContextParametersAreTheSharedClientProfile) {
    use_settings(kCert, kKey, "m4927");
    const NetSettings &s = ventorelle::net_settings();
    lws_context_creation_info info = ventorelle::client_context_info(kTable);

    EXPECT_EQ(info.port, CONTEXT_PORT_NO_LISTEN);
    EXPECT_EQ(info.protocols, kTable);
    // The PEM texts in memory, their lengths without a terminating zero.
    ASSERT_NE(info.client_ssl_cert_mem, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(info.client_ssl_cert_mem),
                          info.client_ssl_cert_mem_len),
              s.client_cert_pem);
    EXPECT_EQ(info.client_ssl_cert_mem_len, std::strlen(kCert));
    ASSERT_NE(info.client_ssl_key_mem, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(info.client_ssl_key_mem),
                          info.client_ssl_key_mem_len),
              s.client_key_pem);
    EXPECT_EQ(info.client_ssl_key_mem_len, std::strlen(kKey));
    EXPECT_EQ(info.options, 0x80001000U);
    EXPECT_EQ(info.fd_limit_per_thread, 3U);
    EXPECT_EQ(info.pt_serv_buf_size, 32768U);
    // Nothing below TLS 1.2, whatever the system's policy allows.
    EXPECT_EQ(info.ssl_client_options_set, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);

    // Every other member is zero: default vhost, no CA of the agent's own
    // (the default trust store applies), no ciphers, no user pointer.
    info.port = 0;
    info.protocols = nullptr;
    info.client_ssl_cert_mem = nullptr;
    info.client_ssl_cert_mem_len = 0;
    info.client_ssl_key_mem = nullptr;
    info.client_ssl_key_mem_len = 0;
    info.options = 0;
    info.fd_limit_per_thread = 0;
    info.pt_serv_buf_size = 0;
    info.ssl_client_options_set = 0;
    lws_context_creation_info zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
}

TEST(NetProfile, EmptyCertificateAndKeyAddNoClientIdentity) {
    use_settings("", "", "m4927");
    const lws_context_creation_info info = ventorelle::client_context_info(kTable);
    EXPECT_EQ(info.client_ssl_cert_mem, nullptr);
    EXPECT_EQ(info.client_ssl_cert_mem_len, 0U);
    EXPECT_EQ(info.client_ssl_key_mem, nullptr);
    EXPECT_EQ(info.client_ssl_key_mem_len, 0U);
}

// Lines that hold the pass reach standard error with every occurrence
// blanked; other lines pass unchanged.
struct RedactCase {
    const char *name;
    const char *pass;
    const char *line;
    const char *shown;
    friend void PrintTo(const RedactCase &c, std::ostream *os) { *os << c.name; }
};

class LogRedaction : public testing::TestWithParam<RedactCase> {};

TEST_P(LogRedaction, BlanksEveryOccurrenceOfThePass) {
    const RedactCase &c = GetParam();
    use_settings("", "", c.pass);
    ventorelle::set_agent_log_level(LLL_ERR | LLL_USER);
    testing::internal::CaptureStderr();
    lwsl_user("%s\n", c.line);
    lwsl_err("%s\n", c.line);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string shown = std::string("U: ") + c.shown + "\n";
    const std::string shown_err = std::string("E: ") + c.shown + "\n";
    EXPECT_NE(log.find(shown), std::string::npos) << log;
    EXPECT_NE(log.find(shown_err), std::string::npos) << log;
    if (std::strcmp(c.line, c.shown) != 0) {
        EXPECT_EQ(log.find(c.pass), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogRedaction,
    testing::Values(RedactCase{"path", "m4927", "GET /api-download/?pass=m4927&type=dsp&id=260",
                               "GET /api-download/?pass=***&type=dsp&id=260"},
                    RedactCase{"twice_and_at_the_ends", "m4927", "m4927 x m4927", "*** x ***"},
                    RedactCase{"back_to_back", "m4927", "=m4927m4927=", "=******="},
                    RedactCase{"one_letter_pass", "a", "banana", "b***n***n***"},
                    RedactCase{"line_without_the_pass", "m4927", "Received 1024 bytes",
                               "Received 1024 bytes"}),
    [](const testing::TestParamInfo<RedactCase> &p) { return p.param.name; });

// The library's own lines take the same way: with the library's version as
// the pass, its context creation line shows it blanked.
TEST(NetProfile, LibraryLinesPassTheSameFilter) {
    use_settings("", "", LWS_LIBRARY_VERSION);
    ventorelle::set_agent_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_INFO | LLL_USER);
    testing::internal::CaptureStderr();
    const bool made = ventorelle::create_client_context(kTable) != nullptr;
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made);
    EXPECT_NE(log.find("LWS: ***"), std::string::npos) << log;
    EXPECT_EQ(log.find(LWS_LIBRARY_VERSION), std::string::npos) << log;
}

} // namespace
