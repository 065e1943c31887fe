// What the end-to-end tests share about the agent they drive: the device it
// is given, the frames the server and the agent exchange, the user-data file
// and a few text helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ventorelle::e2e {

using Bytes = std::vector<std::uint8_t>;

// Serial number whose model digits (/ 10000 % 100) are 52: a model with
// firmware files (id 260).
inline constexpr std::uint32_t kSerial = 12525678;
inline constexpr std::uint32_t kClientMark = 0x7A523521;

inline Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

inline void put32(Bytes &f, std::size_t at, std::uint32_t v) {
    f[at] = static_cast<std::uint8_t>(v >> 24);
    f[at + 1] = static_cast<std::uint8_t>(v >> 16);
    f[at + 2] = static_cast<std::uint8_t>(v >> 8);
    f[at + 3] = static_cast<std::uint8_t>(v);
}

// A frame as the server sends it: payload right-aligned.
inline Bytes server_frame(int command, int sub_state, const Bytes &payload = {}) {
    Bytes f(256, 0);
    f[1] = 2;
    f[10] = static_cast<std::uint8_t>(command);
    f[11] = static_cast<std::uint8_t>(sub_state);
    std::copy(payload.begin(), payload.end(), f.end() - static_cast<long>(payload.size()));
    return f;
}

// The agent's frame: its header and a right-aligned payload.
inline Bytes agent_frame(int command, int sub_state, const Bytes &payload, bool hello = false) {
    Bytes f = server_frame(command, sub_state, payload);
    put32(f, 2, kSerial);
    put32(f, 6, hello ? 0 : kClientMark);
    return f;
}

inline Bytes hello_frame() {
    return agent_frame(5, 0, {}, true);
}

inline std::string user_data(bool usb, bool wss) {
    return "{\n    \"Serial_Number\": " + std::to_string(kSerial) +
           ",\n    \"usb_connected\": " + (usb ? "true" : "false") +
           ",\n    \"wss_connected\": " + (wss ? "true" : "false") + "\n}\n";
}

// How often `needle` occurs in `haystack`, without overlaps.
inline std::size_t count(const std::string &haystack, const std::string &needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Settings for peers on loopback, the server named "localhost" as the test
// PKI makes it out.
inline std::string loopback_settings(std::uint16_t sync_port, std::uint16_t download_port) {
    return "sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
           "sync_server_port = " +
           std::to_string(sync_port) + "\ndownload_port = " + std::to_string(download_port) + "\n";
}

// A loopback port that nothing listens on at the moment of the call.
inline std::uint16_t unused_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace ventorelle::e2e
