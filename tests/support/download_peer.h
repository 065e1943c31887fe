// The HTTPS download peer (tests/peers/download_peer.py), started and driven
// by a test. It serves GET /api-download/?pass=P&type=<type>&id=<id> from
// root()/<type>-<id>.bin, read afresh for every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/peer_launch.h"
#include "tests/support/peer_process.h"
#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"

namespace ventorelle::test {

struct DownloadPeerOptions {
    PeerTls tls;
    // When set, a request whose "pass" differs gets 403.
    std::optional<std::string> pass;
};

// What the peer sent for one connection.
struct DownloadSent {
    int connection = 0;
    int status = 0;
    long body_bytes = 0; // bytes of the body written; -1 when the write failed
};

class DownloadPeer {
  public:
    // Starts the peer with an empty root folder of its own and waits until it
    // listens; throws std::runtime_error when it does not start.
    explicit DownloadPeer(const DownloadPeerOptions &options = {}, const Pki &pki = Pki::shared());

    std::uint16_t port() const { return port_; }
    const std::filesystem::path &root() const { return root_.path(); }

    // The file that "type=<type>&id=<id>" gets; replaced atomically, so it
    // may change between requests.
    void set_file(std::string_view type, int id, std::span<const std::uint8_t> body) const;
    void remove_file(std::string_view type, int id) const;

    // What later requests get, until changed (each waits for the peer's OK):
    bool serve_files();            // the file with 200, or 404 with a body
    bool serve_status(int status); // that status with a short text body
    // Content-Length of the whole file, then only `bytes` of it and a close.
    bool serve_cut(std::size_t bytes);
    // The body in writes of `piece` bytes, `delay` apart.
    bool serve_slow(std::size_t piece, std::chrono::milliseconds delay);
    // Transfer-Encoding: chunked, chunks of `piece` bytes and the last chunk.
    bool serve_chunked(std::size_t piece);
    // Chunked, one chunk announcing the whole file, but only `bytes` of it
    // and a close, without the last chunk.
    bool serve_chunked_cut(std::size_t bytes);
    // Neither Content-Length nor chunking: the whole file, then a close.
    bool serve_close_delimited();
    // The same with only `bytes` of the file.
    bool serve_close_delimited_cut(std::size_t bytes);
    // Rules of the wire broken on purpose: the file gzip-compressed with
    // Content-Encoding: gzip; interim 1xx answers before the file.
    bool serve_gzip();
    bool serve_interim();

    // Request lines ("GET <target> HTTP/1.1") from the peer's log, in order.
    std::vector<std::string> request_lines() const;

    // Events, in order; each is returned once.
    // The next request line.
    std::optional<std::string> wait_request(std::chrono::milliseconds timeout = kPeerWait);
    // The end of the next response.
    std::optional<DownloadSent> wait_sent(std::chrono::milliseconds timeout = kPeerWait);
    // The next failed TLS handshake, e.g. a client without a certificate.
    std::optional<std::string> wait_tls_error(std::chrono::milliseconds timeout = kPeerWait);

    PeerProcess &process() { return *process_; }

  private:
    TempDir root_;
    TempDir work_;
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
};

} // namespace ventorelle::test
