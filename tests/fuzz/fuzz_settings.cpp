// The settings parser, through its text seam. The input builds a settings
// text line by line: lines of any bytes, "key = value" lines for the known
// keys (and others) with any spacing and line ends, "download_pass" lines
// whose value is a planted secret, and private keys pasted in PEM form,
// alone or after "client_key_file =".
//
// Properties:
//  - an error is one line of printable characters that starts with the
//    file's name and a colon, and is never long;
//  - no error shows a secret: neither the planted pass nor a piece of the
//    planted key appears in it, and the same text with every letter and
//    digit of the secrets changed (which the parser cannot tell apart) gives
//    the very same error;
//  - a text that parses gives a record whose values, written again as
//    "key = value" lines in any order, with any blanks, comments, CR LF line
//    ends or a byte-order mark, parse to the same record.
#include "fuzz_support.h"
#include "net/settings/settings.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::array<std::string_view, 10> kKeys{
    "sync_server_address", "server_host_name",   "sync_server_port", "sync_path",
    "sync_protocol_name",  "download_port",      "download_pass",    "client_cert_file",
    "client_key_file",     "sync_server_adress", // a typo the parser must name
};

// The shortest private key a PEM file holds (Ed25519 in PKCS#8) has 48 bytes.
constexpr std::size_t kShortestKeyBytes = 48;

// A settings text in pieces; `secret` pieces are the planted pass and keys.
struct Piece {
    std::string text;
    bool secret = false;
};
using Text = std::vector<Piece>;

std::string joined(const Text &text) {
    std::string out;
    for (const Piece &p : text) {
        out += p.text;
    }
    return out;
}

// The same text with every letter and digit of the secrets replaced by
// another of its kind: for the parser, the two are the same text.
std::string with_secrets_changed(const Text &text) {
    std::string out;
    for (const Piece &p : text) {
        std::string t = p.text;
        if (p.secret) {
            for (char &c : t) {
                if (c >= 'a' && c <= 'z') {
                    c = static_cast<char>('a' + (c - 'a' + 13) % 26);
                } else if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>('A' + (c - 'A' + 13) % 26);
                } else if (c >= '0' && c <= '9') {
                    c = static_cast<char>('0' + (c - '0' + 5) % 10);
                }
            }
        }
        out += t;
    }
    return out;
}

std::string without_line_ends(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
    return s;
}

std::string blanks(FuzzedDataProvider &in) {
    static constexpr std::array<std::string_view, 4> kBlanks{"", " ", "\t", "  \t "};
    return std::string(kBlanks[in.ConsumeIntegralInRange<std::size_t>(0, kBlanks.size() - 1)]);
}

std::string line_end(FuzzedDataProvider &in) {
    return in.ConsumeBool() ? "\n" : "\r\n";
}

// "key = value" with blanks around each part and a line end; the input is
// read in the order of the parts.
std::string assignment(FuzzedDataProvider &in, std::string_view key, std::string_view value) {
    std::string line = blanks(in);
    line += key;
    line += blanks(in);
    line += '=';
    line += blanks(in);
    line += value;
    line += blanks(in);
    line += line_end(in);
    return line;
}

std::string base64(const std::vector<std::uint8_t> &bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t chunk = static_cast<std::uint32_t>(bytes[i]) << 16 |
                                    (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                                    (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += kAlphabet[chunk >> 18 & 63];
        out += kAlphabet[chunk >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[chunk >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

// A private key as a PEM file shows it: 64 characters a line.
struct PastedKey {
    std::string begin = "-----BEGIN PRIVATE KEY-----";
    std::vector<std::string> body;
    std::string end = "-----END PRIVATE KEY-----";
};

PastedKey pasted_key(FuzzedDataProvider &in) {
    std::vector<std::uint8_t> der = in.ConsumeBytes<std::uint8_t>(
        in.ConsumeIntegralInRange<std::size_t>(kShortestKeyBytes, 160));
    der.resize(std::max(der.size(), kShortestKeyBytes), 0x30);
    const std::string encoded = base64(der);
    PastedKey key;
    for (std::size_t i = 0; i < encoded.size(); i += 64) {
        key.body.push_back(encoded.substr(i, 64));
    }
    return key;
}

// Part of every planted pass; the parser's own words never hold it.
constexpr std::string_view kPassTag = "Zq8vKt3mWx";

struct Secrets {
    std::vector<std::string> key_lines;
};

void add_line(Text &text, FuzzedDataProvider &in, Secrets &secrets) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: // any bytes
        text.push_back({without_line_ends(in.ConsumeRandomLengthString(80))});
        text.push_back({line_end(in)});
        break;
    case 1: { // a key and a value
        const auto key = kKeys[in.ConsumeIntegralInRange<std::size_t>(0, kKeys.size() - 1)];
        const std::string value = without_line_ends(in.ConsumeRandomLengthString(40));
        text.push_back({assignment(in, key, value)});
        break;
    }
    case 2: { // the pass: any bytes but a line end, around a recognisable part
        std::string pass = without_line_ends(in.ConsumeRandomLengthString(24));
        pass.insert(in.ConsumeIntegralInRange<std::size_t>(0, pass.size()), kPassTag);
        // The line as assignment() writes it, with the pass as a piece of its own.
        std::string before = blanks(in);
        before += "download_pass";
        before += blanks(in);
        before += '=';
        before += blanks(in);
        std::string after = blanks(in);
        after += line_end(in);
        text.push_back({before});
        text.push_back({pass, true});
        text.push_back({after});
        break;
    }
    case 3:   // a pasted key, alone
    case 4: { // or after "client_key_file ="
        const PastedKey key = pasted_key(in);
        const bool after_setting = in.ConsumeBool();
        if (after_setting) {
            text.push_back({"client_key_file =" + blanks(in)});
        }
        text.push_back({key.begin});
        text.push_back({line_end(in)});
        for (const std::string &body : key.body) {
            text.push_back({body, true});
            text.push_back({line_end(in)});
            secrets.key_lines.push_back(body);
        }
        text.push_back({key.end});
        text.push_back({line_end(in)});
        break;
    }
    }
}

bool printable(char c) {
    return c >= 0x20 && c < 0x7F;
}

// Text of the input that is not a secret: what a message may quote.
std::string public_text(const Text &text) {
    std::string out;
    for (const Piece &p : text) {
        out += p.secret ? std::string("\n") : p.text;
    }
    return out;
}

// `other` is the error of the text with the secrets changed.
void check_error(const ventorelle::SettingsError &error, const ventorelle::SettingsError &other,
                 const std::string &file_name, const Text &text, const Secrets &secrets) {
    const std::string &m = error.message;
    FUZZ_CHECK(m.size() > file_name.size() && m.compare(0, file_name.size(), file_name) == 0);
    FUZZ_CHECK(m[file_name.size()] == ':');
    FUZZ_CHECK(std::all_of(m.begin(), m.end(), printable));
    FUZZ_CHECK(m.size() <= file_name.size() + 400);
    FUZZ_CHECK(other.message == m);
    // Found in the message but neither elsewhere in the input nor in the
    // file name.
    const std::string known = public_text(text) + "\n" + file_name;
    const auto shown = [&](const std::string &secret) {
        return m.find(secret) != std::string::npos && known.find(secret) == std::string::npos;
    };
    FUZZ_CHECK(!shown(std::string(kPassTag)));
    // A piece of a key line long enough to be recognised.
    for (const std::string &line : secrets.key_lines) {
        for (std::size_t i = 0; i + 16 <= line.size(); i += 8) {
            FUZZ_CHECK(!shown(line.substr(i, 16)));
        }
    }
}

bool same_record(const NetSettings &a, const NetSettings &b) {
    return a.sync_server_address == b.sync_server_address &&
           a.server_host_name == b.server_host_name && a.sync_server_port == b.sync_server_port &&
           a.sync_path == b.sync_path && a.sync_protocol_name == b.sync_protocol_name &&
           a.download_port == b.download_port && a.download_pass == b.download_pass &&
           a.client_cert_pem == b.client_cert_pem && a.client_key_pem == b.client_key_pem;
}

// The record's values as a settings file, laid out as the input says.
std::string written_again(const NetSettings &s, FuzzedDataProvider &in) {
    std::vector<std::pair<std::string, std::string>> lines{
        {"sync_server_address", s.sync_server_address},
        {"server_host_name", s.server_host_name},
        {"sync_server_port", std::to_string(s.sync_server_port)},
        {"sync_path", s.sync_path},
        {"sync_protocol_name", s.sync_protocol_name},
        {"download_port", std::to_string(s.download_port)},
        {"download_pass", s.download_pass},
    };
    for (std::size_t i = lines.size(); i > 1; --i) {
        std::swap(lines[i - 1], lines[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
    }
    std::string text = in.ConsumeBool() ? "\xEF\xBB\xBF" : "";
    for (const auto &[key, value] : lines) {
        if (in.ConsumeBool()) {
            text += blanks(in);
            text += "# " + key;
            text += line_end(in);
            text += line_end(in);
        }
        text += assignment(in, key, value);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string file_name = in.ConsumeRandomLengthString(32);
    file_name.erase(
        std::remove_if(file_name.begin(), file_name.end(), [](char c) { return !printable(c); }),
        file_name.end());
    if (file_name.empty()) {
        file_name = "ventorelle.conf";
    }
    Text text;
    if (in.ConsumeBool()) {
        text.push_back({"\xEF\xBB\xBF"});
    }
    Secrets secrets;
    const int lines = in.ConsumeIntegralInRange(0, 24);
    for (int i = 0; i < lines; ++i) {
        add_line(text, in, secrets);
    }

    ventorelle::SettingsError error;
    const std::optional<NetSettings> parsed =
        ventorelle::parse_net_settings(joined(text), file_name, error);
    ventorelle::SettingsError other_error;
    const std::optional<NetSettings> other =
        ventorelle::parse_net_settings(with_secrets_changed(text), file_name, other_error);
    FUZZ_CHECK(parsed.has_value() == other.has_value());
    if (!parsed) {
        check_error(error, other_error, file_name, text, secrets);
        return 0;
    }
    // Nothing is read from the files the text names.
    FUZZ_CHECK(parsed->client_cert_pem.empty() && parsed->client_key_pem.empty());

    ventorelle::SettingsError again_error;
    const std::optional<NetSettings> again =
        ventorelle::parse_net_settings(written_again(*parsed, in), file_name, again_error);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same_record(*again, *parsed));
    return 0;
}
