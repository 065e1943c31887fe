// A minimal websocket client over TlsClient, enough to check the sync peer
// frame by frame: it sends masked frames and returns the server's frames as
// they arrive on the wire, fragments and all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/tls_client.h"

namespace ventorelle::test {

struct WsFrame {
    bool fin = false;
    std::uint8_t opcode = 0; // 0 continuation, 1 text, 2 binary, 8 close, ...
    std::vector<std::uint8_t> payload;
};

class WsClient {
  public:
    // Connects and sends the upgrade request, offering `protocol` (none when
    // empty); check status() and ok().
    WsClient(const TlsClientOptions &options, std::string_view protocol,
             std::string_view path = "/");

    // True once the server answered 101 Switching Protocols.
    bool ok() const { return status_ == 101 && tls_.ok(); }
    // HTTP status of the answer to the upgrade; 0 when none came.
    int status() const { return status_; }
    // The Sec-WebSocket-Protocol the server accepted; empty when none.
    const std::string &accepted_protocol() const { return accepted_protocol_; }
    TlsClient &tls() { return tls_; }

    bool send_binary(std::span<const std::uint8_t> payload);
    bool send_close(std::uint16_t code);

    // The next frame from the server; nullopt on timeout, close or error.
    std::optional<WsFrame> read_frame(std::chrono::milliseconds timeout);

  private:
    bool send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
    bool fill(std::size_t count, std::chrono::milliseconds timeout);

    TlsClient tls_;
    int status_ = 0;
    std::string accepted_protocol_;
    std::vector<std::uint8_t> buffer_; // received, not yet parsed
};

// Payload of a close frame -> its status code; 1005 when it carries none.
int close_code(const WsFrame &frame);

} // namespace ventorelle::test
