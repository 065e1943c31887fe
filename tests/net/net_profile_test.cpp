// What both network contexts share: their creation parameters; and the
// settings' pass kept out of every log line, the library's own included.
#include "net/context/net_profile.h"
#include "net/settings/settings.h"
#include "state/agent_log.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

constexpr const char *kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr const char *kKey = "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";

// The settings installed, and the client identity they start with.
ventorelle::ClientIdentity use_settings(const std::string &cert, const std::string &key,
                                        const std::string &pass) {
    NetSettings s;
    s.server_host_name = "localhost";
    s.client_cert_pem = cert;
    s.client_key_pem = key;
    s.download_pass = pass;
    ventorelle::install_net_settings(s);
    return ventorelle::ClientIdentity(s);
}

const lws_protocols kTable[] = {
    {"http", lws_callback_http_dummy, 0, 0, 0, nullptr, 0},
    LWS_PROTOCOL_LIST_TERM,
};

TEST(NetProfile, ContextParametersAreTheSharedClientProfile) {
    const ventorelle::ClientIdentity identity = use_settings(kCert, kKey, "m4927");
    const NetSettings &s = ventorelle::net_settings();
    lws_context_creation_info info = ventorelle::client_context_info(kTable, identity);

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
    const lws_context_creation_info info =
        ventorelle::client_context_info(kTable, use_settings("", "", "m4927"));
    EXPECT_EQ(info.client_ssl_cert_mem, nullptr);
    EXPECT_EQ(info.client_ssl_cert_mem_len, 0U);
    EXPECT_EQ(info.client_ssl_key_mem, nullptr);
    EXPECT_EQ(info.client_ssl_key_mem_len, 0U);
}

// The library's own lines take the same way: with the library's version as
// the pass, its context creation line shows it blanked.
TEST(NetProfile, LibraryLinesPassTheSameFilter) {
    const ventorelle::ClientIdentity identity = use_settings("", "", LWS_LIBRARY_VERSION);
    ventorelle::set_agent_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_INFO | LLL_USER);
    testing::internal::CaptureStderr();
    const bool made = ventorelle::create_client_context(kTable, identity) != nullptr;
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made);
    EXPECT_NE(log.find("LWS: ***"), std::string::npos) << log;
    EXPECT_EQ(log.find(LWS_LIBRARY_VERSION), std::string::npos) << log;
}

} // namespace
