// A plain OpenSSL client, independent of the agent's networking, with which
// tests check the peers and the test PKI themselves.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ventorelle::test {

struct TlsClientOptions {
    std::uint16_t port = 0;
    // Name sent as SNI and, when verifying, checked against the certificate.
    std::string host = "localhost";
    // Address to connect to; empty: every address `host` resolves to, in turn.
    std::string address;
    // Verify the server against OpenSSL's default trust store, which
    // SSL_CERT_FILE points at the test CA.
    bool verify = true;
    // Client identity; empty paths: none.
    std::filesystem::path cert;
    std::filesystem::path key;
    std::chrono::milliseconds timeout{10000};
};

class TlsClient {
  public:
    // Connects and completes the TLS handshake; check ok().
    explicit TlsClient(const TlsClientOptions &options);
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    bool ok() const { return ssl_ != nullptr && error_.empty(); }
    // Why connecting or the last read or write failed.
    const std::string &error() const { return error_; }
    // X509_V_OK or the verification error of the server's certificate.
    long verify_result() const { return verify_result_; }

    bool write_all(std::span<const std::uint8_t> bytes);
    bool write_all(std::string_view text);

    // At most one TLS record's bytes. An empty vector when the server closed
    // the connection (cleanly or not: see clean_close()); nullopt on timeout
    // or error.
    std::optional<std::vector<std::uint8_t>> read_some(std::chrono::milliseconds timeout);
    bool clean_close() const { return clean_close_; }

    // Sends close_notify and closes the socket, as a well-behaved client
    // ends a connection; ok() is false after it.
    void close();

  private:
    struct SslCtxFree {
        void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
    };
    struct SslFree {
        void operator()(SSL *ssl) const { SSL_free(ssl); }
    };
    bool connect_tcp(const TlsClientOptions &options);
    void fail(std::string what);

    int fd_ = -1;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::string error_;
    long verify_result_ = X509_V_OK;
    bool clean_close_ = false;
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::vector<std::uint8_t> body;             // whatever came before the close
    bool clean_close = false;                   // the server sent close_notify
    std::size_t largest_read = 0;               // largest single read of the body
    std::size_t reads = 0;                      // reads that carried body bytes
};

// Sends "GET <target> HTTP/1.1" and reads the response until the server
// closes the connection. nullopt when no status line arrived.
std::optional<HttpResponse> http_get(TlsClient &client, std::string_view target,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace ventorelle::test
