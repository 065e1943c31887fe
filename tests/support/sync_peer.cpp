#include "tests/support/sync_peer.h"

#include <sstream>

#include "tests/support/hex.h"

namespace ventorelle::test {
namespace {

// The connection number of an event line "<WORD> <n> ...", or 0.
int connection_of(const std::string &line) {
    std::istringstream in(line);
    std::string word;
    int n = 0;
    in >> word >> n;
    return n;
}

std::optional<int> number_of(const std::optional<std::string> &line) {
    if (!line) {
        return std::nullopt;
    }
    return connection_of(*line);
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            if (auto byte = from_hex(text.substr(i + 1, 2)); byte) {
                out.push_back(static_cast<char>((*byte)[0]));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The value of a "key=value" field of a HANDSHAKE line.
std::string field_of(const std::string &line, const std::string &key) {
    std::istringstream in(line);
    std::string token;
    while (in >> token) {
        if (token.starts_with(key + "=")) {
            return percent_decoded(std::string_view(token).substr(key.size() + 1));
        }
    }
    return "-";
}

} // namespace

SyncPeer::SyncPeer(const SyncPeerOptions &options, const Pki &pki)
    : process_(start_peer(sync_peer_script(), options.tls, pki, {}, port_)) {}

bool SyncPeer::send_frame(std::span<const std::uint8_t> bytes) {
    return peer_command(*process_, "SEND " + to_hex(bytes));
}

bool SyncPeer::send_split(int k, std::span<const std::uint8_t> bytes) {
    return peer_command(*process_, "SEND_SPLIT " + std::to_string(k) + " " + to_hex(bytes));
}

bool SyncPeer::close(int code, const std::string &reason) {
    return peer_command(*process_,
                        "CLOSE " + std::to_string(code) + (reason.empty() ? "" : " " + reason));
}

bool SyncPeer::choose_extension(const std::string &value) {
    return peer_command(*process_, "EXTENSION " + (value.empty() ? std::string("off") : value));
}

bool SyncPeer::send_text(std::span<const std::uint8_t> bytes) {
    return peer_command(*process_, "SEND_TEXT " + to_hex(bytes));
}

bool SyncPeer::drop() {
    return peer_command(*process_, "DROP");
}

bool SyncPeer::forget() {
    return peer_command(*process_, "FORGET");
}

bool SyncPeer::refuse(bool on) {
    return peer_command(*process_, on ? "REFUSE on" : "REFUSE off");
}

bool SyncPeer::stall(bool on) {
    return peer_command(*process_, on ? "STALL on" : "STALL off");
}

bool SyncPeer::answer_late(std::optional<std::chrono::seconds> delay) {
    return peer_command(*process_,
                        delay ? "SLOW " + std::to_string(delay->count()) : std::string("SLOW off"));
}

bool SyncPeer::try_later(const std::string &reason) {
    return peer_command(*process_, "TRY_LATER " + reason);
}

bool SyncPeer::shut(std::optional<int> code) {
    return peer_command(*process_,
                        code ? "SHUT " + std::to_string(*code) : std::string("SHUT off"));
}

bool SyncPeer::busy(std::optional<std::chrono::seconds> retry_after) {
    return peer_command(*process_, retry_after ? "BUSY " + std::to_string(retry_after->count())
                                               : std::string("BUSY off"));
}

bool SyncPeer::keepalive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    return peer_command(*process_, "KEEPALIVE " + std::to_string(interval.count()) + " " +
                                       std::to_string(timeout.count()));
}

std::optional<std::vector<std::uint8_t>> SyncPeer::wait_frame(std::chrono::milliseconds timeout) {
    std::optional<std::string> line = process_->wait_line("FRAME ", timeout);
    if (!line) {
        return std::nullopt;
    }
    std::size_t hex_at = line->find(' ', 6);
    return from_hex(hex_at == std::string::npos ? std::string_view()
                                                : std::string_view(*line).substr(hex_at + 1));
}

std::optional<int> SyncPeer::wait_connected(std::chrono::milliseconds timeout) {
    return number_of(process_->wait_line("CONNECTED ", timeout));
}

std::optional<SyncClosed> SyncPeer::wait_closed(std::chrono::milliseconds timeout) {
    std::optional<std::string> line = process_->wait_line("CLOSED ", timeout);
    if (!line) {
        return std::nullopt;
    }
    std::istringstream in(*line);
    std::string word;
    SyncClosed closed;
    in >> word >> closed.connection >> closed.code;
    return closed;
}

std::optional<SyncHandshake> SyncPeer::wait_handshake(std::chrono::milliseconds timeout) {
    std::optional<std::string> line = process_->wait_line("HANDSHAKE ", timeout);
    if (!line) {
        return std::nullopt;
    }
    return SyncHandshake{connection_of(*line),          field_of(*line, "path"),
                         field_of(*line, "protocol"),   field_of(*line, "host"),
                         field_of(*line, "origin"),     field_of(*line, "sni"),
                         field_of(*line, "client_cert")};
}

std::optional<int> SyncPeer::wait_refused(std::chrono::milliseconds timeout) {
    return number_of(process_->wait_line("REFUSED ", timeout));
}

std::optional<int> SyncPeer::wait_stalled(std::chrono::milliseconds timeout) {
    return number_of(process_->wait_line("STALLED ", timeout));
}

std::optional<int> SyncPeer::wait_pong(std::chrono::milliseconds timeout) {
    return number_of(process_->wait_line("PONG ", timeout));
}

std::optional<int> SyncPeer::wait_ping_timeout(std::chrono::milliseconds timeout) {
    return number_of(process_->wait_line("PING_TIMEOUT ", timeout));
}

} // namespace ventorelle::test
