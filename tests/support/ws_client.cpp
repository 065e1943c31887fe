/*
 * Speaks the client side of WebSocket over a TlsClient: the upgrade request first, then single
 * frames. The constructor records the status and the protocol the server chose, and keeps bytes
 * that came after the head in buffer_. read_frame() parses from the front of buffer_, which fill()
 * tops up from TLS. Frames are handed over as they arrive, so joining fragments and answering
 * pings or closes is up to the caller.
 */
#include "tests/support/ws_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ventorelle::test {
namespace {

std::string random_key() {
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    unsigned char encoded[32];
    // 16 bytes become 24 base64 characters plus a terminator, which fits in 32; `n` is 24, without
    // the terminator.
    int n = EVP_EncodeBlock(encoded, raw, sizeof raw);
    return {encoded, encoded + n};
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

WsClient::WsClient(const TlsClientOptions &options, std::string_view protocol,
                   std::string_view path)
    : tls_(options) {
    std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + options.host + ":" +
                          std::to_string(options.port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                          random_key() + "\r\n";
    if (!protocol.empty()) {
        request += "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n";
    }
    request += "\r\n";
    if (!tls_.write_all(request)) {
        return;
    }
    std::string head;
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        std::optional<std::vector<std::uint8_t>> piece = tls_.read_some(options.timeout);
        if (!piece || piece->empty()) {
            return;
        }
        head.append(piece->begin(), piece->end());
    }
    // Frames may follow the head in the same read.
    buffer_.assign(head.begin() + static_cast<long>(end + 4), head.end());
    head.resize(end);
    if (head.compare(0, 9, "HTTP/1.1 ") == 0) {
        status_ = std::atoi(head.c_str() + 9);
    }
    // Lowercasing keeps every offset, so a match in `lowered` is valid in `head`, which still has
    // the original case. The line break at the start of the key allows a match only where a header
    // line begins.
    std::string lowered = lower(head);
    std::string key = "\r\nsec-websocket-protocol:";
    if (std::size_t at = lowered.find(key); at != std::string::npos) {
        std::size_t from = head.find_first_not_of(' ', at + key.size());
        accepted_protocol_ = head.substr(from, head.find("\r\n", from) - from);
    }
}

bool WsClient::send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    // 0x80 marks the final fragment, so each call sends a whole message. A binary payload of 300
    // bytes starts 0x82 0xFE 0x01 0x2C: 126 with the mask bit, then the length, high byte first.
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(0x80 | opcode)};
    std::size_t size = payload.size();
    if (size < 126) {
        frame.push_back(static_cast<std::uint8_t>(0x80 | size));
    } else if (size <= 0xffff) {
        frame.insert(frame.end(), {0x80 | 126, static_cast<std::uint8_t>(size >> 8),
                                   static_cast<std::uint8_t>(size & 0xff)});
    } else {
        frame.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> shift));
        }
    }
    // Client frames must be masked.
    std::uint8_t mask[4];
    RAND_bytes(mask, sizeof mask);
    frame.insert(frame.end(), mask, mask + 4);
    for (std::size_t i = 0; i < size; ++i) {
        frame.push_back(payload[i] ^ mask[i % 4]);
    }
    return tls_.write_all(frame);
}

bool WsClient::send_binary(std::span<const std::uint8_t> payload) {
    return ok() && send_frame(2, payload);
}

bool WsClient::send_close(std::uint16_t code) {
    const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8),
                                     static_cast<std::uint8_t>(code & 0xff)};
    return ok() && send_frame(8, payload);
}

bool WsClient::fill(std::size_t count, std::chrono::milliseconds timeout) {
    // `count` is the total wanted from the start of buffer_, not an addition. After a timeout the
    // bytes stay there, so a later read_frame() can start over on the same frame. The timeout
    // applies to each read, not to their sum.
    while (buffer_.size() < count) {
        std::optional<std::vector<std::uint8_t>> piece = tls_.read_some(timeout);
        if (!piece || piece->empty()) {
            return false;
        }
        buffer_.insert(buffer_.end(), piece->begin(), piece->end());
    }
    return true;
}

std::optional<WsFrame> WsClient::read_frame(std::chrono::milliseconds timeout) {
    if (!ok() || !fill(2, timeout)) {
        return std::nullopt;
    }
    WsFrame frame;
    frame.fin = (buffer_[0] & 0x80) != 0;
    frame.opcode = buffer_[0] & 0x0f;
    bool masked = (buffer_[1] & 0x80) != 0;
    std::uint64_t size = buffer_[1] & 0x7f;
    std::size_t header = 2;
    if (size >= 126) {
        std::size_t extra = size == 126 ? 2 : 8;
        if (!fill(header + extra, timeout)) {
            return std::nullopt;
        }
        // After a length byte of 126, the bytes 0x01 0x2C give 1 * 256 + 44 = 300, and the header
        // is then 4 bytes long.
        size = 0;
        for (std::size_t i = 0; i < extra; ++i) {
            size = (size << 8) | buffer_[header + i];
        }
        header += extra;
    }
    // A server never masks; a masked frame is a fault the caller should see.
    if (masked || size > (1u << 30) || !fill(header + size, timeout)) {
        return std::nullopt;
    }
    // Taken after the last fill(), which may reallocate the buffer. Only this frame is erased;
    // bytes of the next one remain.
    auto begin = buffer_.begin() + static_cast<long>(header);
    auto end = begin + static_cast<long>(size);
    frame.payload.assign(begin, end);
    buffer_.erase(buffer_.begin(), end);
    return frame;
}

int close_code(const WsFrame &frame) {
    // 1005 is the WebSocket code for a close without a status and is never sent on the wire.
    // Otherwise 0x03 0xE8 gives 3 * 256 + 232 = 1000.
    if (frame.payload.size() < 2) {
        return 1005;
    }
    return frame.payload[0] << 8 | frame.payload[1];
}

} // namespace ventorelle::test
