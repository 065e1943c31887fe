#include "net/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string_view>
#include <tuple>

namespace ventorelle {
namespace {

// The record is built with its defaults on the first call, so net_settings() is usable even before
// anything is installed.
NetSettings &storage() {
    static NetSettings settings;
    return settings;
}

std::string_view trim(std::string_view s) {
    const char *blanks = " \t\r";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::string where(const std::string &path, int line) {
    return path + ":" + std::to_string(line) + ": ";
}

bool read_whole_file(const std::string &path, std::string &out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return false;
    }
    out.clear();
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (got == 0) {
            break;
        }
        out.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

// The whole text must be the number: "80x" leaves `end` short of the text's end, an empty text or
// one too big for an int sets `ec`, and 70000 fails the range. `port` is written only on success,
// so a refused value leaves the default in place.
bool parse_port(std::string_view text, int &port) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

constexpr std::string_view kUnreservedChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Characters of an HTTP token, as a websocket subprotocol name must be.
constexpr std::string_view kTokenChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!#$&'*+^`|";

struct PendingFile {
    std::string path;
    int line = 0;
};

} // namespace

std::optional<NetSettings> load_net_settings(const std::string &path, SettingsError &error) {
    std::string text;
    if (!read_whole_file(path, text)) {
        error.message = path + ": cannot read settings file: " + std::strerror(errno);
        return std::nullopt;
    }

    NetSettings s;
    bool have_address = false;
    bool have_host = false;
    PendingFile cert;
    PendingFile key;

    std::istringstream lines(text);
    std::string raw;
    int line_no = 0;
    while (std::getline(lines, raw)) {
        ++line_no;
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            error.message = where(path, line_no) + "expected \"key = value\"";
            return std::nullopt;
        }
        const std::string k(trim(line.substr(0, eq)));
        const std::string_view v = trim(line.substr(eq + 1));
        if (k == "sync_server_address") {
            s.sync_server_address = v;
            have_address = !v.empty();
        } else if (k == "server_host_name") {
            s.server_host_name = v;
            have_host = !v.empty();
        } else if (k == "sync_server_port" || k == "download_port") {
            int &port = k == "sync_server_port" ? s.sync_server_port : s.download_port;
            if (!parse_port(v, port)) {
                error.message = where(path, line_no) + k + " must be a number from 1 to 65535";
                return std::nullopt;
            }
        } else if (k == "sync_path") {
            if (v.empty() || v.front() != '/' || v.find_first_of(" \t") != std::string_view::npos) {
                error.message =
                    where(path, line_no) + "sync_path must start with / and hold no blanks";
                return std::nullopt;
            }
            s.sync_path = v;
        } else if (k == "sync_protocol_name") {
            if (v.empty() || v.find_first_not_of(kTokenChars) != std::string_view::npos) {
                error.message = where(path, line_no) +
                                "sync_protocol_name must be a non-empty token (letters, digits, "
                                "-._~!#$&'*+^`|)";
                return std::nullopt;
            }
            s.sync_protocol_name = v;
        } else if (k == "download_pass") {
            // It becomes a query value of the download path, so only
            // characters that need no escaping are taken.
            if (v.empty() || v.find_first_not_of(kUnreservedChars) != std::string_view::npos) {
                error.message =
                    where(path, line_no) + "download_pass must be letters, digits or -._~ only";
                return std::nullopt;
            }
            s.download_pass = v;
        } else if (k == "client_cert_file") {
            cert = {std::string(v), line_no};
        } else if (k == "client_key_file") {
            key = {std::string(v), line_no};
        } else {
            error.message = where(path, line_no) + "unknown key \"" + k + "\"";
            return std::nullopt;
        }
    }

    if (!have_address || !have_host) {
        error.message = path + ": required setting " +
                        (have_address ? "server_host_name" : "sync_server_address") + " is missing";
        return std::nullopt;
    }
    if ((cert.line == 0) != (key.line == 0)) {
        error.message = where(path, cert.line != 0 ? cert.line : key.line) +
                        "client_cert_file and client_key_file must be given together";
        return std::nullopt;
    }
    for (auto [pending, target, name] : {std::tuple{&cert, &s.client_cert_pem, "client_cert_file"},
                                         std::tuple{&key, &s.client_key_pem, "client_key_file"}}) {
        if (pending->line == 0) {
            continue;
        }
        if (pending->path.empty() || !read_whole_file(pending->path, *target)) {
            error.message = where(path, pending->line) + "cannot read " + name + " " +
                            pending->path + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    return s;
}

const NetSettings &net_settings() {
    return storage();
}

void install_net_settings(NetSettings settings) {
    // Assigns into the existing object: references from net_settings() stay valid and see the new
    // values, but pointers into the old strings may not. client_context_info() passes on such
    // pointers to the PEM texts, so install before a context is made.
    storage() = std::move(settings);
}

} // namespace ventorelle
