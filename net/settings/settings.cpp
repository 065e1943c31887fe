#include "net/settings/settings.h"

#include "net/settings/client_identity.h"
#include "state/agent_log.h"
#include "state/fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

namespace ventorelle {
namespace {

NetSettings &storage() {
    static NetSettings settings;
    return settings;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) {
    const char *blanks = " \t";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

} // namespace

std::string quoted_text(std::string_view text) {
    const bool cut = text.size() > kMaxQuotedChars;
    std::string out = "\"";
    for (char c : text.substr(0, kMaxQuotedChars)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (is_control(c) || u >= 0x80) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    out += cut ? "\"..." : "\"";
    return out;
}

namespace {

std::string where(const std::string &path, int line) {
    return path + ":" + std::to_string(line) + ": ";
}

// Reads a whole regular file of at most kMaxSettingsFileSize bytes. Anything
// else (a FIFO, a device, a folder) is refused without being opened for
// long: it is judged by stat() first and opened without blocking. Returns an
// empty text on success, else the problem.
std::string read_small_file(const std::string &path, std::string &out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        return std::strerror(errno);
    }
    if (::fstat(file.get(), &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileSize) {
        return "larger than " + std::to_string(kMaxSettingsFileSize) + " bytes";
    }
    out.clear();
    char chunk[4096];
    // One byte past the limit shows a file that grew after fstat().
    while (out.size() <= kMaxSettingsFileSize) {
        const ssize_t got = read_restarting(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            return std::strerror(errno);
        }
        if (got == 0) {
            return {};
        }
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return "larger than " + std::to_string(kMaxSettingsFileSize) + " bytes";
}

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

constexpr std::string_view kHostNameChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._";
constexpr std::size_t kMaxHostNameChars = 253;

// A host name (or an IPv4 address) alone. A URL, a port, a path or quotes
// around the name would reach the connection and the certificate's name
// check as part of the name, and every attempt would fail for good.
bool is_host_name(std::string_view v) {
    return !v.empty() && v.size() <= kMaxHostNameChars &&
           v.find_first_not_of(kHostNameChars) == std::string_view::npos && v.front() != '-' &&
           v.front() != '.';
}

bool is_ipv6_address(std::string_view v) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(v).c_str(), &address) == 1;
}

// Characters of an HTTP token, as a websocket subprotocol name must be.
constexpr std::string_view kTokenChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!#$&'*+^`|";

struct ParsedSettings {
    NetSettings settings;
    SettingsFile cert{{}, 0, "client_cert_file"};
    SettingsFile key{{}, 0, "client_key_file"};
};

// Stores one value; returns the problem (never with a secret value), or an
// empty text.
std::string set_value(NetSettings &s, ParsedSettings &parsed, const std::string &k,
                      std::string_view v, int line_no, bool &have_address, bool &have_host) {
    if (k == "sync_server_address") {
        if (!v.empty() && !is_host_name(v) && !is_ipv6_address(v)) {
            return quoted_text(v) + " is not a host name or IP address: sync_server_address "
                                    "takes a host name or IP address only, e.g. 192.0.2.10; the "
                                    "port is sync_server_port";
        }
        s.sync_server_address = v;
        have_address = !v.empty();
    } else if (k == "server_host_name") {
        if (!v.empty() && !is_host_name(v)) {
            return quoted_text(v) + " is not a host name: server_host_name takes a host name "
                                    "only, e.g. sync.example.com; the port is sync_server_port";
        }
        s.server_host_name = v;
        have_host = !v.empty();
    } else if (k == "sync_server_port" || k == "download_port") {
        int &port = k == "sync_server_port" ? s.sync_server_port : s.download_port;
        if (!parse_port(v, port)) {
            return k + " must be a number from 1 to 65535";
        }
    } else if (k == "sync_path") {
        if (v.empty() || v.front() != '/' || v.find_first_of(" \t") != std::string_view::npos) {
            return "sync_path must start with / and hold no blanks";
        }
        s.sync_path = v;
    } else if (k == "sync_protocol_name") {
        if (v.empty() || v.find_first_not_of(kTokenChars) != std::string_view::npos) {
            return "sync_protocol_name must be a non-empty token (letters, digits, "
                   "-._~!#$&'*+^`|)";
        }
        s.sync_protocol_name = v;
    } else if (k == "download_pass") {
        // It becomes a query value of the download path, so only characters
        // that need no escaping are taken.
        if (v.empty() || v.find_first_not_of(kUnreservedChars) != std::string_view::npos) {
            return "download_pass must be letters, digits or -._~ only";
        }
        s.download_pass = v;
    } else if (k == "client_cert_file" || k == "client_key_file") {
        if (v.empty()) {
            return k + " is empty";
        }
        SettingsFile &file = k == "client_cert_file" ? parsed.cert : parsed.key;
        file.path = v;
        file.line = line_no;
    } else {
        return "unknown key " + quoted_text(k);
    }
    return {};
}

std::optional<ParsedSettings> parse(std::string_view text, const std::string &path,
                                    SettingsError &error) {
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        text.remove_prefix(kUtf8Bom.size());
    }
    ParsedSettings parsed;
    NetSettings &s = parsed.settings;
    bool have_address = false;
    bool have_host = false;
    std::map<std::string, int, std::less<>> seen;

    int line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A file edited elsewhere may end its lines with CR LF.
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            error.message = where(path, line_no) + "expected \"key = value\"";
            return std::nullopt;
        }
        const std::string k(trim(line.substr(0, eq)));
        const std::string_view v = trim(line.substr(eq + 1));
        if (const auto [first, fresh] = seen.try_emplace(k, line_no); !fresh) {
            error.message = where(path, line_no) + quoted_text(k) +
                            " is given a second time (first on line " +
                            std::to_string(first->second) + ")";
            return std::nullopt;
        }
        for (char c : v) {
            if (is_control(c)) {
                error.message = where(path, line_no) + "the value of " + quoted_text(k) +
                                " holds a control character";
                return std::nullopt;
            }
        }
        const std::string problem = set_value(s, parsed, k, v, line_no, have_address, have_host);
        if (!problem.empty()) {
            error.message = where(path, line_no) + problem;
            return std::nullopt;
        }
    }

    if (!have_address || !have_host) {
        error.message = path + ": required setting " +
                        (have_address ? "server_host_name" : "sync_server_address") + " is missing";
        return std::nullopt;
    }
    if ((parsed.cert.line == 0) != (parsed.key.line == 0)) {
        error.message = where(path, parsed.cert.line != 0 ? parsed.cert.line : parsed.key.line) +
                        "client_cert_file and client_key_file must be given together";
        return std::nullopt;
    }
    return parsed;
}

// A warning for a certificate outside its dates, or an empty text.
std::string dates_warning(const std::string &path, const SettingsFile &cert,
                          const std::string &cert_pem) {
    const CertificateDates dates = certificate_dates(cert_pem);
    std::string when;
    if (dates.now == CertificateTime::expired) {
        when = " has expired: it was valid from ";
    } else if (dates.now == CertificateTime::not_yet_valid) {
        when = " is not valid yet: it is valid from ";
    } else {
        return {};
    }
    return where(path, cert.line) + cert.key + " " + quoted_text(cert.path) + when +
           dates.not_before + " to " + dates.not_after;
}

// Reads the certificate and key and checks them together; the key's text is
// never part of a message.
bool load_identity(const std::string &path, const ParsedSettings &parsed, NetSettings &s,
                   SettingsError &error, SettingsReport *report) {
    for (auto [file, target] :
         {std::pair{&parsed.cert, &s.client_cert_pem}, std::pair{&parsed.key, &s.client_key_pem}}) {
        const std::string problem = read_small_file(file->path, *target);
        if (!problem.empty()) {
            error.message = where(path, file->line) + "cannot read " + file->key + " " +
                            quoted_text(file->path) + ": " + problem;
            return false;
        }
    }
    const SettingsFile *culprit = &parsed.key;
    std::string problem;
    switch (check_client_identity(s.client_cert_pem, s.client_key_pem)) {
    case IdentityProblem::none:
        if (std::string warning = dates_warning(path, parsed.cert, s.client_cert_pem);
            report != nullptr && !warning.empty()) {
            report->warnings.push_back(std::move(warning));
        }
        return true;
    case IdentityProblem::bad_certificate:
        culprit = &parsed.cert;
        problem = "is not a PEM certificate";
        break;
    case IdentityProblem::bad_key:
        problem = "is not an unencrypted PEM private key";
        break;
    case IdentityProblem::key_type:
        problem = "holds a key that is neither RSA nor EC";
        break;
    case IdentityProblem::key_mismatch:
        problem = "does not belong to the certificate of client_cert_file";
        break;
    }
    error.message = where(path, culprit->line) + culprit->key + " " + quoted_text(culprit->path) +
                    " " + problem;
    return false;
}

} // namespace

std::optional<NetSettings> parse_net_settings(std::string_view text, const std::string &file_name,
                                              SettingsError &error) {
    auto parsed = parse(text, file_name, error);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(parsed->settings);
}

std::optional<NetSettings> load_net_settings(const std::string &path, SettingsError &error,
                                             SettingsReport *report) {
    std::string text;
    if (const std::string problem = read_small_file(path, text); !problem.empty()) {
        error.message = path + ": cannot read settings file: " + problem;
        return std::nullopt;
    }
    auto parsed = parse(text, path, error);
    if (!parsed) {
        return std::nullopt;
    }
    if (parsed->cert.line != 0 && !load_identity(path, *parsed, parsed->settings, error, report)) {
        return std::nullopt;
    }
    if (report != nullptr) {
        report->files.push_back({path, 0, {}});
        if (parsed->cert.line != 0) {
            report->files.push_back(parsed->cert);
            report->files.push_back(parsed->key);
        }
    }
    return std::move(parsed->settings);
}

const NetSettings &net_settings() {
    return storage();
}

void install_net_settings(NetSettings settings) {
    storage() = std::move(settings);
    // The pass travels in download paths, which the library's lines show.
    set_log_secrets({storage().download_pass});
}

} // namespace ventorelle
