/*
 * Runs a Python peer script as a child process and talks to it in lines. start_peer builds the
 * command line from the TLS options, spawns the child and hands back its port only after the child
 * has printed a valid one. peer_command then needs that running child: it sends one line and
 * blocks until an answer comes or the wait runs out.
 */
#include "tests/support/peer_launch.h"

#include <charconv>
#include <stdexcept>

namespace ventorelle::test {

std::string peer_python() {
    return VENTORELLE_TEST_PYTHON;
}
std::string make_pki_script() {
    return VENTORELLE_PEERS_DIR "/make_pki.sh";
}
std::string download_peer_script() {
    return VENTORELLE_PEERS_DIR "/download_peer.py";
}
std::string sync_peer_script() {
    return VENTORELLE_PEERS_DIR "/sync_peer.py";
}

std::unique_ptr<PeerProcess> start_peer(const std::string &script, const PeerTls &tls,
                                        const Pki &pki, const std::vector<std::string> &extra,
                                        std::uint16_t &port) {
    CertAndKey server = pki.server(tls.cert);
    std::vector<std::string> argv{peer_python(), script,
                                  "--cert",      server.cert.string(),
                                  "--key",       server.key.string(),
                                  "--port",      std::to_string(tls.port),
                                  "--lifetime",  std::to_string(tls.lifetime.count())};
    if (tls.client_cert != ClientCertMode::kNone) {
        argv.insert(argv.end(),
                    {"--client-ca", pki.ca_cert().string(), "--client-cert",
                     tls.client_cert == ClientCertMode::kRequired ? "required" : "optional"});
    }
    if (tls.legacy_tls) {
        argv.push_back("--legacy-tls");
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // No event line may wait in Python's buffers, and no bytecode is written
    // into the source tree.
    auto peer = std::make_unique<PeerProcess>(
        argv, PeerProcess::EnvVars{{"PYTHONUNBUFFERED", "1"}, {"PYTHONDONTWRITEBYTECODE", "1"}});
    std::optional<std::string> ready = peer->wait_line("READY ");
    unsigned value = 0;
    bool valid = false;
    if (ready) {
        // Skips the six characters of "READY "; from_chars must then use up all the rest, so
        // "READY 8443" gives 8443 while "READY 8443x", "READY 0" and "READY 70000" are refused.
        std::string_view digits = std::string_view(*ready).substr(6);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        valid = ec == std::errc() && end == digits.data() + digits.size() && value > 0 &&
                value <= 65535;
    }
    // On the throw, peer goes out of scope and its destructor stops the child; port keeps its old
    // value.
    if (!valid) {
        std::string seen;
        for (const std::string &line : peer->lines()) {
            seen += "\n  " + line;
        }
        throw std::runtime_error(script + " did not become ready; it printed:" + seen);
    }
    port = static_cast<std::uint16_t>(value);
    return peer;
}

bool peer_command(PeerProcess &peer, const std::string &line) {
    // A line "X 1 2" is answered by exactly "OK X". With no space, find gives npos and the whole
    // line is the word.
    std::string word = line.substr(0, line.find(' '));
    std::string ok = "OK " + word;
    if (!peer.send_line(line)) {
        return false;
    }
    // Matching ERR too ends the wait at once on a refusal instead of running into the timeout.
    std::optional<std::string> reply =
        peer.wait_line([&ok](std::string_view l) { return l == ok || l.starts_with("ERR"); });
    return reply && *reply == ok;
}

} // namespace ventorelle::test
