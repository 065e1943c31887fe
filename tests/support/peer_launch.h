// What the two peer wrappers share: where the scripts and their interpreter
// are (set by the build), the TLS arguments, and the start-up handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/pki.h"

namespace ventorelle::test {

// Debian's interpreter, which sees Debian's python3-websockets.
std::string peer_python();
std::string make_pki_script();
std::string download_peer_script();
std::string sync_peer_script();

// Whether a peer's TLS handshake asks for a client certificate; one that is
// sent must chain to the test CA.
enum class ClientCertMode { kNone, kOptional, kRequired };

// Options both peers take.
struct PeerTls {
    ServerCert cert = ServerCert::kGood;
    ClientCertMode client_cert = ClientCertMode::kNone;
    std::uint16_t port = 0; // 0: the peer picks a free one
    std::chrono::seconds lifetime{300};
    // Only TLS 1.0 and 1.1 with any suite, whatever the machine's policy:
    // for the client's own TLS floor.
    bool legacy_tls = false;
};

// Starts `script` under peer_python() with the TLS options (from `pki`) and
// `extra` arguments, and waits for its "READY <port>" line. Throws
// std::runtime_error, with the peer's output, when it does not come.
std::unique_ptr<PeerProcess> start_peer(const std::string &script, const PeerTls &tls,
                                        const Pki &pki, const std::vector<std::string> &extra,
                                        std::uint16_t &port);

// Sends a command and waits for its "OK <word>" (true) or "ERR ..." (false).
bool peer_command(PeerProcess &peer, const std::string &line);

} // namespace ventorelle::test
