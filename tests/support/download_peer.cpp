/*
 * Runs a download server script in a process of its own and steers it over three channels. Bodies
 * are handed over as files in the root folder, the style of the answer is switched with MODE
 * commands, and what happened comes back as event lines from the process and as a request log in a
 * second folder. The constructor must have started the process before a command or a wait can
 * work. The wait methods use up events, while reading the log takes nothing away.
 */
#include "tests/support/download_peer.h"

#include <fstream>
#include <sstream>

namespace ventorelle::test {
namespace {

// --pass is added only when the option holds a value, so an empty password that was set is still
// passed on and differs from none.
std::vector<std::string> peer_args(const DownloadPeerOptions &options,
                                   const std::filesystem::path &root,
                                   const std::filesystem::path &log) {
    std::vector<std::string> args{"--root", root.string(), "--log", log.string()};
    if (options.pass) {
        args.insert(args.end(), {"--pass", *options.pass});
    }
    return args;
}

// Must match the name the script builds from a request: type "mcu" and id 7 give "mcu-7.bin".
std::string file_name(std::string_view type, int id) {
    return std::string(type) + "-" + std::to_string(id) + ".bin";
}

} // namespace

DownloadPeer::DownloadPeer(const DownloadPeerOptions &options, const Pki &pki)
    : root_("ventorelle-download-root"), work_("ventorelle-download-peer") {
    // The log lives in work_, apart from the served files, so the root starts empty. start_peer
    // fills in port_. process_ is declared last in the class and so is destroyed first, before the
    // folders the script uses.
    process_ = start_peer(download_peer_script(), options.tls, pki,
                          peer_args(options, root_.path(), work_ / "requests.log"), port_);
}

void DownloadPeer::set_file(std::string_view type, int id,
                            std::span<const std::uint8_t> body) const {
    write_file(root_ / file_name(type, id), body);
}

void DownloadPeer::remove_file(std::string_view type, int id) const {
    // Removing a file that does not exist is no error here; the result is ignored.
    std::filesystem::remove(root_ / file_name(type, id));
}

bool DownloadPeer::serve_files() {
    return peer_command(*process_, "MODE normal");
}

bool DownloadPeer::serve_status(int status) {
    return peer_command(*process_, "MODE status " + std::to_string(status));
}

bool DownloadPeer::serve_cut(std::size_t bytes) {
    return peer_command(*process_, "MODE cut " + std::to_string(bytes));
}

bool DownloadPeer::serve_slow(std::size_t piece, std::chrono::milliseconds delay) {
    // count() is in milliseconds because of the parameter type, so a delay of 2s is sent as 2000.
    return peer_command(*process_,
                        "MODE slow " + std::to_string(piece) + " " + std::to_string(delay.count()));
}

bool DownloadPeer::serve_chunked(std::size_t piece) {
    return peer_command(*process_, "MODE chunked " + std::to_string(piece));
}

bool DownloadPeer::serve_chunked_cut(std::size_t bytes) {
    return peer_command(*process_, "MODE chunked-cut " + std::to_string(bytes));
}

bool DownloadPeer::serve_close_delimited() {
    return peer_command(*process_, "MODE close-delimited");
}

bool DownloadPeer::serve_gzip() {
    return peer_command(*process_, "MODE gzip");
}

bool DownloadPeer::serve_interim() {
    return peer_command(*process_, "MODE interim");
}

bool DownloadPeer::serve_close_delimited_cut(std::size_t bytes) {
    return peer_command(*process_, "MODE close-delimited-cut " + std::to_string(bytes));
}

std::vector<std::string> DownloadPeer::request_lines() const {
    std::vector<std::string> lines;
    // Opened anew for each call, so the list covers the requests logged so far. If the log cannot
    // be opened, the list is empty.
    std::ifstream in(work_ / "requests.log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::optional<std::string> DownloadPeer::wait_request(std::chrono::milliseconds timeout) {
    // The prefix "REQUEST " is 8 characters long, so the search for the next space starts at the
    // number. In "REQUEST 3 GET /x HTTP/1.1" it finds position 9 and the result starts at 10. A
    // line without that space gives an empty string, which differs from the empty optional of a
    // timeout.
    std::optional<std::string> line = process_->wait_line("REQUEST ", timeout);
    if (!line) {
        return std::nullopt;
    }
    // "REQUEST <n> <request line>"
    std::size_t at = line->find(' ', 8);
    return at == std::string::npos ? std::string() : line->substr(at + 1);
}

std::optional<DownloadSent> DownloadPeer::wait_sent(std::chrono::milliseconds timeout) {
    std::optional<std::string> line = process_->wait_line("SENT ", timeout);
    if (!line) {
        return std::nullopt;
    }
    // For "SENT 3 200 1000" the first word is skipped and the numbers become connection 3, status
    // 200 and 1000 body bytes. Fields missing from the line stay 0.
    std::istringstream in(*line);
    std::string word;
    DownloadSent sent;
    in >> word >> sent.connection >> sent.status >> sent.body_bytes;
    return sent;
}

std::optional<std::string> DownloadPeer::wait_tls_error(std::chrono::milliseconds timeout) {
    // Unlike wait_request, this returns the line with its TLS_ERROR prefix still on it.
    return process_->wait_line("TLS_ERROR ", timeout);
}

} // namespace ventorelle::test
