// The TLS websocket sync peer (tests/peers/sync_peer.py), started and driven
// by a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/peer_launch.h"
#include "tests/support/peer_process.h"
#include "tests/support/pki.h"

namespace ventorelle::test {

struct SyncPeerOptions {
    PeerTls tls;
};

// What the client sent with its upgrade request; "-" where it sent nothing.
struct SyncHandshake {
    int connection = 0;
    std::string path;
    std::string protocol; // the subprotocols offered, comma-separated
    std::string host;
    std::string origin;
    std::string sni;         // TLS server name
    std::string client_cert; // common name of the client certificate
};

struct SyncClosed {
    int connection = 0;
    int code = 0; // 1006: ended without a close frame
};

class SyncPeer {
  public:
    // Starts the peer and waits until it listens; throws std::runtime_error
    // when it does not start.
    explicit SyncPeer(const SyncPeerOptions &options = {}, const Pki &pki = Pki::shared());

    std::uint16_t port() const { return port_; }

    // Commands to the newest connection; each returns once the peer
    // acknowledged it, false on "ERR" (e.g. that connection is not open).
    bool send_frame(std::span<const std::uint8_t> bytes);
    // One message as k websocket frames (a binary frame, then continuations).
    bool send_split(int k, std::span<const std::uint8_t> bytes);
    // Starts a normal close, with `reason` when not empty; wait_closed()
    // reports its end.
    bool close(int code = 1000, const std::string &reason = "");
    // Ends the connection without a close frame.
    bool drop();
    // Stops reading the connection without closing it: no pong, no frame
    // is taken from it any more (a server that forgot the link).
    bool forget();
    // Answer new upgrades with HTTP 403 / never answer them.
    bool refuse(bool on);
    bool stall(bool on);
    // Answer new upgrades only after `delay` (a deep queue) / at once.
    bool answer_late(std::optional<std::chrono::seconds> delay);
    // Closes the newest connection with 1013 (Try Again Later) and `reason`.
    bool try_later(const std::string &reason);
    // Answer new upgrades with HTTP 503 and this Retry-After / as before.
    bool busy(std::optional<std::chrono::seconds> retry_after);
    // Close every new websocket with `code` as soon as it is open / as before.
    bool shut(std::optional<int> code);
    // Pings every `interval` on open and later connections; a pong later
    // than `timeout` closes the connection (1011).
    bool keepalive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout);

    // Rules of the wire broken on purpose: later upgrades answered with an
    // extension the client did not offer ("" stops it); one text message
    // of exactly these bytes.
    bool choose_extension(const std::string &value);
    bool send_text(std::span<const std::uint8_t> bytes);

    // Events, in the order the peer saw them; each is returned once.
    std::optional<std::vector<std::uint8_t>>
    wait_frame(std::chrono::milliseconds timeout = kPeerWait);
    std::optional<int> wait_connected(std::chrono::milliseconds timeout = kPeerWait);
    std::optional<SyncClosed> wait_closed(std::chrono::milliseconds timeout = kPeerWait);
    std::optional<SyncHandshake> wait_handshake(std::chrono::milliseconds timeout = kPeerWait);
    std::optional<int> wait_refused(std::chrono::milliseconds timeout = kPeerWait);
    std::optional<int> wait_stalled(std::chrono::milliseconds timeout = kPeerWait);
    std::optional<int> wait_pong(std::chrono::milliseconds timeout = kPeerWait);
    std::optional<int> wait_ping_timeout(std::chrono::milliseconds timeout = kPeerWait);

    // The child itself: every line it printed, the raw line protocol.
    PeerProcess &process() { return *process_; }

  private:
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
};

} // namespace ventorelle::test
