/*
 * Opens a blocking TLS connection and moves bytes over it, with timeouts set on the socket rather
 * than by polling. The constructor does all the setup, and the first failure is stored in error_,
 * after which ok() is false and reads and writes return at once. read_some() tells data, close and
 * timeout apart, and http_get() builds on it to collect a response up to the close. The handshake,
 * reads, writes and shutdown run under a SigpipeHold.
 */
#include "tests/support/tls_client.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace ventorelle::test {
namespace {

// Empties the thread's error queue, oldest entry first, into one line. Draining matters:
// SSL_get_error() consults the same queue, so entries left behind could distort the verdict on a
// later call.
std::string openssl_error_text() {
    std::string text;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text.empty() ? std::string("no OpenSSL error") : text;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE once the
// server has gone. While an object of this lives the signal is held back for
// the calling thread, and one that came meanwhile is discarded.
class SigpipeHold {
  public:
    SigpipeHold() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE pending before the hold was not caused by the held calls, so the destructor
        // leaves it in place.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHold() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            // The zero timeout takes the pending signal without waiting. It must go before the old
            // mask returns, or it could be delivered at that moment.
            timespec zero{};
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHold(const SigpipeHold &) = delete;
    SigpipeHold &operator=(const SigpipeHold &) = delete;

  private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

void set_socket_timeout(int fd, std::chrono::milliseconds timeout) {
    // For 1500 ms this gives tv_sec 1 and tv_usec 500000. A timeout of zero means no limit to the
    // socket, not an immediate return.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

TlsClient::TlsClient(const TlsClientOptions &options) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) {
        fail("SSL_CTX_new: " + openssl_error_text());
        return;
    }
    if (options.verify) {
        // The default paths honour SSL_CERT_FILE, as the agent's do.
        SSL_CTX_set_default_verify_paths(ctx_.get());
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    }
    if (!options.cert.empty() &&
        (SSL_CTX_use_certificate_chain_file(ctx_.get(), options.cert.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx_.get(), options.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
         SSL_CTX_check_private_key(ctx_.get()) != 1)) {
        fail("client identity: " + openssl_error_text());
        return;
    }
    if (!connect_tcp(options)) {
        return;
    }
    set_socket_timeout(fd_, options.timeout);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    // SSL_set_tlsext_host_name() spelled out: the macro has a C-style cast.
    SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char *>(options.host.c_str()));
    if (options.verify) {
        SSL_set1_host(ssl_.get(), options.host.c_str());
    }
    SigpipeHold hold;
    if (SSL_connect(ssl_.get()) != 1) {
        // Filled in only when the handshake fails; after a good one, or an error before it, the
        // value stays X509_V_OK.
        verify_result_ = SSL_get_verify_result(ssl_.get());
        fail("handshake: " + openssl_error_text());
    }
}

TlsClient::~TlsClient() {
    // SSL_set_fd() does not hand the socket over, so freeing the SSL leaves it open and it is
    // closed separately. No close_notify is sent on this path, unlike in close().
    ssl_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void TlsClient::close() {
    // SSL_shutdown() must not follow a fatal TLS error. The single call sends close_notify without
    // waiting for the server's.
    if (ssl_ && error_.empty()) {
        SigpipeHold hold;
        SSL_shutdown(ssl_.get());
    }
    ssl_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    fail("closed");
}

void TlsClient::fail(std::string what) {
    if (error_.empty()) {
        error_ = std::move(what);
    }
}

bool TlsClient::connect_tcp(const TlsClientOptions &options) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A given address must be numeric, so no name lookup happens, while `host` still serves for
    // SNI and the name check.
    hints.ai_flags = options.address.empty() ? 0 : AI_NUMERICHOST;
    addrinfo *found = nullptr;
    const std::string &name = options.address.empty() ? options.host : options.address;
    int rc = ::getaddrinfo(name.c_str(), std::to_string(options.port).c_str(), &hints, &found);
    if (rc != 0) {
        fail("getaddrinfo " + name + ": " + gai_strerror(rc));
        return false;
    }
    std::string errors;
    for (addrinfo *ai = found; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            fd_ = fd;
        } else {
            errors += std::string(" ") + std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
        fail("connect " + name + ":" + errors);
        return false;
    }
    return true;
}

bool TlsClient::write_all(std::span<const std::uint8_t> bytes) {
    if (!ok()) {
        return false;
    }
    SigpipeHold hold;
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl_.get(), bytes.data() + done, bytes.size() - done, &written) != 1) {
            fail("write: " + openssl_error_text());
            return false;
        }
        done += written;
    }
    return true;
}

bool TlsClient::write_all(std::string_view text) {
    return write_all({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
}

std::optional<std::vector<std::uint8_t>> TlsClient::read_some(std::chrono::milliseconds timeout) {
    if (!ok()) {
        return std::nullopt;
    }
    // Replaces the send timeout as well, so it also governs writes until the next read_some().
    set_socket_timeout(fd_, timeout);
    std::vector<std::uint8_t> buf(16384);
    std::size_t got = 0;
    SigpipeHold hold;
    if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got) == 1) {
        buf.resize(got);
        return buf;
    }
    // The 0 is the result of the failed read. This comes before any other OpenSSL call, which
    // could change the error state it looks at.
    int err = SSL_get_error(ssl_.get(), 0);
    if (err == SSL_ERROR_ZERO_RETURN) {
        clean_close_ = true;
        return std::vector<std::uint8_t>{};
    }
    if ((err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_READ) &&
        (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ERR_clear_error();
        return std::nullopt; // timed out; the connection is still usable
    }
    unsigned long e = ERR_peek_error();
    // Depending on the OpenSSL release, an end without close_notify appears as a system call error
    // or as this reason. error_ stays empty, so only clean_close_ tells the two kinds of close
    // apart.
    if (err == SSL_ERROR_SYSCALL || ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return std::vector<std::uint8_t>{}; // closed without close_notify
    }
    fail("read: " + openssl_error_text());
    return std::nullopt;
}

std::optional<HttpResponse> http_get(TlsClient &client, std::string_view target,
                                     std::chrono::milliseconds timeout) {
    // Asks the server to close, because the loop below ends on the close and does not look at
    // Content-Length.
    std::string request =
        "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (!client.write_all(request)) {
        return std::nullopt;
    }
    std::string head;
    HttpResponse response;
    bool in_body = false;
    for (;;) {
        std::optional<std::vector<std::uint8_t>> piece = client.read_some(timeout);
        if (!piece && !in_body) {
            return std::nullopt;
        }
        if (!piece || piece->empty()) {
            break; // the close, or a stalled body: the caller compares lengths
        }
        if (in_body) {
            response.body.insert(response.body.end(), piece->begin(), piece->end());
            response.largest_read = std::max(response.largest_read, piece->size());
            ++response.reads;
            continue;
        }
        head.append(piece->begin(), piece->end());
        // Searches all of `head` each time, so a separator split between two reads is found. With
        // "HTTP/1.1 200 OK", the separator and "abc", `end` is 15 and the body starts at 19.
        std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) {
            continue;
        }
        in_body = true;
        if (head.size() > end + 4) {
            response.body.assign(head.begin() + static_cast<long>(end + 4), head.end());
            response.largest_read = response.body.size();
            ++response.reads;
        }
        head.resize(end);
    }
    if (!in_body || head.compare(0, 9, "HTTP/1.1 ") != 0) {
        return std::nullopt;
    }
    response.status = std::atoi(head.c_str() + 9);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
        std::size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
        if (std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::size_t value_at = line.find_first_not_of(' ', colon + 1);
            // "Content-Length: 5" has its colon at 14 and its value at 16, so "content-length"
            // maps to "5". A repeated name keeps the last value.
            response.headers[name] = value_at == std::string::npos ? "" : line.substr(value_at);
        }
        at = next;
    }
    response.clean_close = client.clean_close();
    return response;
}

} // namespace ventorelle::test
