// The receive path as the sync server drives it. The input is a dialogue on
// the sync connection: frames (well formed for every command, or not) cut
// into deliveries of any size with any fragment state, raw deliveries, the
// service steps after which the agent handles what came whole, writable
// callbacks whose write may fall short, reconnections, and changes made to
// the temp firmware file by someone else. The agent's own receive callback,
// frame handling, command handling, download callback, body checks, temp
// file writing and install checks run; the device tool's replies
// (stand_in_tool_runner.cpp), the download's network
// (stand_in_download_service.cpp) and the connection's library calls
// (stand_in_link.cpp) come from the input. The firmware buffer is small
// (kBufferCapacity), so full and oversized files are cheap.
//
// A model of the command table follows the dialogue; the properties:
//  - a message is handled exactly when its deliveries make one whole frame
//    (at most 16 waiting), frames are handled in order, one at a time, each
//    after the reply to the one before was written;
//  - every write is one whole 256-byte frame from the send buffer, exactly
//    the reply the table gives: commands 1 and 2 always, 3 and 4 only for
//    sub-states 1 and 6 (answered with sub-state 7 or 8 inside the agent);
//    command 0 and unknown commands never write anything new: at most the
//    last reply to a command 1 or 2 again;
//  - the device tool runs with exactly the arguments the command asks for;
//  - after a download the temp file holds exactly the body received, and
//    only when that body is the whole file by the integrity rules (status
//    200, the framing's end seen, not empty, the announced size met, within
//    the buffer); otherwise it is absent;
//  - an install runs only when the last successful download of this run was
//    for that processor and the file is still what it wrote, and the tool
//    then finds exactly the downloaded bytes there; after an update request
//    the temp file is gone;
//  - a download always knows its outcome once its connection has closed.
#include "fileio/file_io.h"
#include "fileio/firmware_state.h"
#include "fuzz_support.h"
#include "net/command/firmware_steps.h"
#include "net/frame/frame_layout.h"
#include "net/link/link_publish.h"
#include "net/link/link_record.h"
#include "net/link/sync_client_internal.h"
#include "stand_ins.h"
#include "state/app_data.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <libwebsockets.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace frame = ventorelle::frame;
using Frame = std::array<std::uint8_t, frame::kSize>;
using fuzz_stand_in::HttpResponse;

constexpr std::uint32_t kSerial = 12525678;
constexpr std::size_t kMaxWaiting = 16;
// A firmware buffer of about a thousand bytes instead of a million: inputs of
// ordinary size then fill it and go past it, and a buffer per download costs
// little.
constexpr std::size_t kBufferCapacity = 1001;
constexpr std::string_view kPass = "m4927"; // the settings' default
constexpr std::string_view kUpdateDone = "OPERATIONCOMPLETE";

// With FUZZ_TRACE set, each step of the dialogue is printed: for reading a
// finding that a target kept.
bool tracing = false;

__attribute__((format(printf, 1, 2))) void trace(const char *format, ...) {
    if (tracing) {
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
    }
}

std::string as_text(const Frame &f) {
    return std::string(f.begin(), f.end());
}

void put_be(Frame &f, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = width; i-- > 0; value >>= 8) {
        f[at + i] = static_cast<std::uint8_t>(value & 0xFF);
    }
}

std::uint64_t get_be(const Frame &f, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = value << 8 | f[at + i];
    }
    return value;
}

// A reply's header as the layout gives it.
void write_header(Frame &f, int command, int sub_state) {
    f[frame::kReservedOffset] = 0;
    f[frame::kTagOffset] = frame::kTag;
    put_be(f, frame::kSerialOffset, 4, kSerial);
    put_be(f, frame::kClientMarkOffset, 4,
           command == frame::command::kHello ? 0 : frame::kClientMark);
    f[frame::kCommandOffset] = static_cast<std::uint8_t>(command);
    f[frame::kSubStateOffset] = static_cast<std::uint8_t>(sub_state);
    put_be(f, frame::kLengthOffset, 2, 0);
}

void write_payload(Frame &f, std::string_view payload) {
    FUZZ_CHECK(payload.size() <= frame::kDataSize);
    std::fill(f.begin() + frame::kDataOffset, f.end(), std::uint8_t{0});
    std::copy(payload.begin(), payload.end(), f.end() - static_cast<long>(payload.size()));
}

bool decimal(const std::string &text, std::uint64_t &value) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Whether a download delivered the whole firmware file, by the integrity
// rules: status 200; a body whose end its framing shows (Content-Length
// met, the last chunk, or, with neither, the server's close together with
// an announced size); not empty; the announced size met when one was given;
// within the buffer.
bool whole_file(const HttpResponse &r, const fuzz_stand_in::Delivered &d, std::uint64_t announced) {
    const bool has_length = !r.content_length.empty();
    const bool has_coding = !r.transfer_encoding.empty();
    std::uint64_t length = 0;
    if (!d.responded || r.status != 200 || (has_length && has_coding) ||
        (has_coding && r.transfer_encoding != "chunked") ||
        (has_length && !decimal(r.content_length, length))) {
        return false;
    }
    const std::size_t count = d.body.size();
    if (!d.completed || count == 0 || count > kBufferCapacity) {
        return false;
    }
    if (has_length && count != length) {
        return false;
    }
    if (!has_length && !has_coding && announced == 0) {
        return false;
    }
    return announced == 0 || count == announced;
}

std::string download_path(int model, int processor) {
    const int id = model == 51 ? 239 : model == 52 ? 260 : 259;
    return "/api-download/?pass=" + std::string(kPass) + "&type=" + (processor ? "dsp" : "mcu") +
           "&id=" + std::to_string(id);
}

struct TempFile {
    enum class Kind { absent, regular, link, fifo };
    Kind kind = Kind::absent;
    std::string bytes;
};

// The command table and the integrity rules, followed step by step.
struct Model {
    int model_number = 52;

    // The connection.
    bool connected = false;
    std::string message; // its first 256 bytes
    std::size_t total = 0;
    std::deque<Frame> waiting;
    Frame tx{};
    int tx_command = 0;
    std::optional<Frame> to_write;
    bool to_write_from_silent = false; // asked for by command 0 or an unknown one
    std::optional<Frame> last_written; // on this connection

    // The firmware path.
    TempFile temp;
    struct Download {
        int processor;
        std::string image;
    };
    std::optional<Download> last_download;

    // The stand-ins' scripts as the model consumes them, and what the agent
    // must have asked of them.
    std::deque<std::string> tool_replies;
    std::deque<HttpResponse> responses;
    std::vector<std::vector<std::string>> tool_calls;
    std::vector<std::optional<std::string>> installed;
    std::size_t contexts = 0;
    std::size_t writable_requests = 0;
    std::size_t writes = 0;

    std::string next_tool_reply() {
        if (tool_replies.empty()) {
            return "ERR";
        }
        std::string reply = tool_replies.front();
        tool_replies.pop_front();
        return reply;
    }

    void establish() {
        connected = true;
        message.clear();
        total = 0;
        waiting.clear();
        tx.fill(0);
        write_header(tx, frame::command::kHello, 0);
        tx_command = frame::command::kHello;
        to_write = tx;
        to_write_from_silent = false;
        last_written.reset();
        ++writable_requests;
    }

    void close() {
        connected = false;
        waiting.clear();
        to_write.reset();
    }

    void deliver(const std::string &bytes, bool final_fragment, std::size_t remaining) {
        message += bytes.substr(0, frame::kSize - std::min(message.size(), frame::kSize));
        total += bytes.size();
        if (!final_fragment || remaining != 0) {
            return;
        }
        if (total == frame::kSize && waiting.size() < kMaxWaiting) {
            Frame f;
            std::copy(message.begin(), message.end(), f.begin());
            waiting.push_back(f);
        }
        message.clear();
        total = 0;
    }

    std::string download(int processor, const Frame &f) {
        const std::uint64_t announced = get_be(f, frame::payload_offset(4), 4);
        temp = TempFile{};
        last_download.reset();
        if (model_number < 51 || model_number > 53) {
            return "ERROR_DOWNLOADING";
        }
        HttpResponse r;
        if (responses.empty()) {
            r.connection_error = true;
        } else {
            r = responses.front();
            responses.pop_front();
        }
        if (r.context_fails) {
            return "ERROR_DOWNLOADING";
        }
        const auto &delivered = fuzz_stand_in::download.delivered;
        FUZZ_CHECK(contexts < delivered.size());
        const fuzz_stand_in::Delivered &d = delivered[contexts++];
        FUZZ_CHECK(d.path == download_path(model_number, processor));
        trace("download: refused %d, error %d, status %d, Content-Length \"%s\", "
              "Transfer-Encoding \"%s\", %zu bytes in %zu pieces, completed %d, announced %llu\n",
              r.connect_refused, r.connection_error, r.status, r.content_length.c_str(),
              r.transfer_encoding.c_str(), d.body.size(), r.pieces.size(), d.completed,
              static_cast<unsigned long long>(announced));
        if (r.connect_refused || r.connection_error || !whole_file(r, d, announced)) {
            return "ERROR_DOWNLOADING";
        }
        temp = TempFile{TempFile::Kind::regular, d.body};
        last_download = Download{processor, d.body};
        return "DOWNLOAD_OK";
    }

    // The answer and whether the update ran and succeeded.
    std::string update(int processor, bool &succeeded) {
        std::string answer;
        succeeded = false;
        if (!last_download) {
            answer = "UPDATE_REFUSED: no firmware was downloaded for this update";
        } else if (last_download->processor != processor) {
            answer = "UPDATE_REFUSED: the downloaded firmware is for the other processor";
        } else if (temp.kind != TempFile::Kind::regular || temp.bytes != last_download->image) {
            answer = "UPDATE_REFUSED: the firmware file changed after its download";
        } else {
            tool_calls.push_back(
                {processor ? "-DSP" : "-MCU", "-u", ventorelle::firmware::bin_temp_path()});
            installed.emplace_back(last_download->image);
            const std::string reply = next_tool_reply();
            succeeded = reply == kUpdateDone;
            answer = succeeded ? "SUCCESS" : reply;
        }
        temp = TempFile{};
        last_download.reset();
        return answer;
    }

    // Handles one frame; returns whether the agent then sends the send
    // message.
    bool handle(const Frame &f) {
        const int command = f[frame::kCommandOffset];
        int sub_state = f[frame::kSubStateOffset];
        trace("handled: command %d, sub-state %d\n", command, sub_state);
        switch (command) {
        case 0:
            sub_state = 0;
            break;
        case 1:
            write_payload(tx, std::string_view("\x01\x02\x02\x02", 4));
            write_header(tx, 1, 0);
            tx_command = 1;
            break;
        case 2: {
            const auto word_at = f.begin() + static_cast<long>(frame::payload_offset(18));
            const std::string word(word_at, std::find(word_at, f.end(), std::uint8_t{0}));
            tool_calls.push_back(word.empty() ? std::vector<std::string>{"-w"}
                                              : std::vector<std::string>{"-w", word});
            std::string reply = next_tool_reply();
            reply.resize(18, '\0');
            write_payload(tx, reply);
            write_header(tx, 2, 0);
            tx_command = 2;
            break;
        }
        case 3:
        case 4: {
            const int processor = command == 3 ? 0 : 1;
            if (sub_state == 1) {
                const std::string answer = download(processor, f);
                sub_state = answer == "DOWNLOAD_OK" ? 7 : 8;
                write_payload(tx, answer);
            } else if (sub_state == 6) {
                bool succeeded = false;
                write_payload(tx, update(processor, succeeded));
                sub_state = succeeded ? 7 : 8;
            } else {
                sub_state = 0;
            }
            write_header(tx, command, 2);
            tx_command = command;
            break;
        }
        default:
            sub_state = 0;
            break;
        }
        return tx_command == 1 || tx_command == 2 || sub_state == 7 || sub_state == 8;
    }

    void service() {
        while (connected && !to_write && !waiting.empty()) {
            const Frame f = waiting.front();
            waiting.pop_front();
            if (handle(f)) {
                to_write = tx;
                const int command = f[frame::kCommandOffset];
                to_write_from_silent = command == 0 || command > 4;
                ++writable_requests;
            }
        }
    }
};

// The dialogue in hand: the model, the connection the agent knows, and the
// agent's record of the link, fresh for each input.
struct Dialogue {
    Model model;
    lws *wsi = nullptr;
    std::size_t served_requests = 0; // writable requests already called back
    ventorelle::LinkRecord link{{.host = "127.0.0.1", .port = 8002}};
};

std::array<unsigned char, 64> wsi_tags;
std::size_t connections = 0;

int call_back(lws *wsi, lws_callback_reasons reason, void *in = nullptr, std::size_t len = 0) {
    return cb_mv_sync_protocol(wsi, reason, nullptr, in, len);
}

TempFile temp_on_disk() {
    const std::string &path = ventorelle::firmware::bin_temp_path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        return {TempFile::Kind::link, {}};
    }
    if (S_ISFIFO(st.st_mode)) {
        return {TempFile::Kind::fifo, {}};
    }
    FUZZ_CHECK(S_ISREG(st.st_mode));
    std::ifstream in(path, std::ios::binary);
    return {TempFile::Kind::regular,
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}

void check_agent(const Dialogue &d) {
    const Model &m = d.model;
    FUZZ_CHECK(fuzz_stand_in::tool.calls == m.tool_calls);
    FUZZ_CHECK(fuzz_stand_in::tool.installed == m.installed);
    FUZZ_CHECK(fuzz_stand_in::download.delivered.size() == m.contexts);
    FUZZ_CHECK(fuzz_stand_in::link.writable_requests.size() == m.writable_requests);
    FUZZ_CHECK(fuzz_stand_in::link.writes.size() == m.writes);
    const TempFile disk = temp_on_disk();
    trace("temp file: %d (%zu bytes) on disk, %d (%zu bytes) expected\n",
          static_cast<int>(disk.kind), disk.bytes.size(), static_cast<int>(m.temp.kind),
          m.temp.bytes.size());
    FUZZ_CHECK(disk.kind == m.temp.kind);
    FUZZ_CHECK(disk.kind != TempFile::Kind::regular || disk.bytes == m.temp.bytes);
}

void establish(Dialogue &d) {
    d.wsi = reinterpret_cast<lws *>(&wsi_tags[connections++ % wsi_tags.size()]);
    FUZZ_CHECK(call_back(d.wsi, LWS_CALLBACK_CLIENT_ESTABLISHED) == 0);
    d.model.establish();
    FUZZ_CHECK(fuzz_stand_in::link.writable_requests.size() == d.model.writable_requests);
    FUZZ_CHECK(fuzz_stand_in::link.writable_requests.back() == d.wsi);
}

// The close as the library reports it; requests for a writable callback die
// with the connection.
void close(Dialogue &d) {
    call_back(d.wsi, LWS_CALLBACK_CLIENT_CLOSED);
    call_back(d.wsi, LWS_CALLBACK_WSI_DESTROY);
    d.model.close();
    d.served_requests = fuzz_stand_in::link.writable_requests.size();
}

void deliver(Dialogue &d, std::string bytes, bool final_fragment, std::size_t remaining) {
    if (!d.model.connected) {
        establish(d);
    }
    fuzz_stand_in::link.final_fragment = final_fragment;
    fuzz_stand_in::link.remaining = remaining;
    FUZZ_CHECK(call_back(d.wsi, LWS_CALLBACK_CLIENT_RECEIVE, bytes.data(), bytes.size()) == 0);
    d.model.deliver(bytes, final_fragment, remaining);
}

// What the service loop does after each service call.
void service(Dialogue &d) {
    ventorelle::handle_pending_frames(d.link);
    d.model.service();
    check_agent(d);
    const auto &requests = fuzz_stand_in::link.writable_requests;
    FUZZ_CHECK(std::all_of(requests.begin() + static_cast<long>(d.served_requests), requests.end(),
                           [&](lws *wsi) { return wsi == d.wsi; }));
}

// The writable callback, when one was asked for; `result` is what the write
// returns (nothing: all 256 bytes).
void writable(Dialogue &d, std::optional<int> result) {
    const auto &requests = fuzz_stand_in::link.writable_requests;
    if (!d.model.connected || d.served_requests == requests.size()) {
        return;
    }
    d.served_requests = requests.size();
    fuzz_stand_in::link.write_result = result;
    const std::size_t writes = fuzz_stand_in::link.writes.size();
    const int status = call_back(d.wsi, LWS_CALLBACK_CLIENT_WRITEABLE);
    if (fuzz_stand_in::link.writes.size() > writes) {
        const std::string &w = fuzz_stand_in::link.writes.back().bytes;
        trace("written: %zu bytes, command %d, sub-state %d\n", w.size(),
              w.size() == frame::kSize ? w[frame::kCommandOffset] & 0xFF : -1,
              w.size() == frame::kSize ? w[frame::kSubStateOffset] & 0xFF : -1);
    }
    Model &m = d.model;
    if (!m.to_write) {
        FUZZ_CHECK(status == 0);
        check_agent(d);
        return;
    }
    ++m.writes;
    check_agent(d);
    const fuzz_stand_in::Write &w = fuzz_stand_in::link.writes.back();
    FUZZ_CHECK(w.in_send_buffer);
    FUZZ_CHECK(w.bytes.size() == frame::kSize);
    FUZZ_CHECK(w.bytes == as_text(*m.to_write));
    if (m.to_write_from_silent) {
        FUZZ_CHECK(m.last_written && w.bytes == as_text(*m.last_written));
    }
    const bool whole = !result || *result >= static_cast<int>(frame::kSize);
    FUZZ_CHECK(status == (whole ? 0 : -1));
    if (whole) {
        m.last_written = m.to_write;
        m.to_write.reset();
    } else {
        // The library closes a connection whose callback returned -1.
        close(d);
    }
}

void tamper(Dialogue &d, FuzzedDataProvider &in) {
    const std::string &path = ventorelle::firmware::bin_temp_path();
    TempFile &temp = d.model.temp;
    std::string bytes = temp.kind == TempFile::Kind::regular ? temp.bytes : std::string();
    const int kind = in.ConsumeIntegralInRange(0, 6);
    trace("temp file changed: %d\n", kind);
    ::unlink(path.c_str());
    temp = TempFile{};
    switch (kind) {
    case 0: // the same bytes in a new file
        break;
    case 1: // one byte changed, or one added
        if (bytes.empty()) {
            bytes.push_back('x');
        } else {
            bytes[in.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1)] ^= 0x20;
        }
        break;
    case 2: // cut short
        bytes.resize(in.ConsumeIntegralInRange<std::size_t>(0, bytes.size()));
        break;
    case 3: // removed
        return;
    case 4: // other bytes
        bytes = in.ConsumeRandomLengthString(64);
        break;
    case 5: { // a link to a file with the same bytes
        const std::string target = path + ".elsewhere";
        std::ofstream(target, std::ios::binary) << bytes;
        FUZZ_CHECK(::symlink(target.c_str(), path.c_str()) == 0);
        temp.kind = TempFile::Kind::link;
        return;
    }
    case 6:
        FUZZ_CHECK(::mkfifo(path.c_str(), 0600) == 0);
        temp.kind = TempFile::Kind::fifo;
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    temp = TempFile{TempFile::Kind::regular, bytes};
}

std::string tool_reply(FuzzedDataProvider &in) {
    static constexpr std::array<std::string_view, 6> kReplies{
        kUpdateDone, "OPERATIONCOMPLETE\n", "EA9000020002040609\n", "ERR", "", "00000DEADBEE00000",
    };
    const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, kReplies.size());
    if (pick < kReplies.size()) {
        return std::string(kReplies[pick]);
    }
    // Anything else the runner passes on is shorter than 32 characters.
    return in.ConsumeRandomLengthString(31);
}

// A header's text as the library keeps it: a C string.
std::string header_text(FuzzedDataProvider &in) {
    std::string text = in.ConsumeRandomLengthString(12);
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

HttpResponse http_response(FuzzedDataProvider &in) {
    HttpResponse r;
    switch (in.ConsumeIntegralInRange(0, 9)) {
    case 1:
        r.context_fails = true;
        return r;
    case 2:
        r.connect_refused = true;
        return r;
    case 3:
        r.connection_error = true;
        return r;
    default:
        break;
    }
    static constexpr std::array<int, 5> kStatuses{200, 404, 206, 500, 301};
    const auto status = in.ConsumeIntegralInRange<std::size_t>(0, kStatuses.size());
    r.status = status < kStatuses.size() ? kStatuses[status] : in.ConsumeIntegralInRange(0, 999);
    const std::string body = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 1100));
    for (std::size_t at = 0; at < body.size() || r.pieces.empty();) {
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, body.size() - at);
        r.pieces.push_back(
            body.substr(at, n == 0 && in.ConsumeBool() ? 0 : std::max<std::size_t>(n, 1)));
        at += r.pieces.back().size();
    }
    switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0:
        r.content_length = std::to_string(body.size());
        break;
    case 1:
        r.content_length = std::to_string(in.ConsumeIntegral<std::uint16_t>());
        break;
    case 2:
        r.content_length = header_text(in);
        break;
    case 3:
        r.transfer_encoding = "chunked";
        break;
    case 4:
        r.transfer_encoding = in.ConsumeBool() ? "Chunked" : header_text(in);
        break;
    case 5:
        r.content_length = std::to_string(body.size());
        r.transfer_encoding = "chunked";
        break;
    default: // neither: the body ends with the server's close
        break;
    }
    r.last_chunk = in.ConsumeBool();
    return r;
}

// A frame for one of the commands (or any), with the scripts its handling
// needs, cut into deliveries.
void send_frame(Dialogue &d, FuzzedDataProvider &in) {
    static constexpr std::array<int, 8> kCommands{1, 2, 3, 4, 0, 5, 9, 255};
    static constexpr std::array<int, 6> kSubStates{1, 6, 0, 2, 7, 8};
    Frame f{};
    write_header(f, 0, 0);
    const auto command = in.ConsumeIntegralInRange<std::size_t>(0, kCommands.size());
    f[frame::kCommandOffset] = static_cast<std::uint8_t>(
        command < kCommands.size() ? kCommands[command] : in.ConsumeIntegral<std::uint8_t>());
    const auto sub_state = in.ConsumeIntegralInRange<std::size_t>(0, kSubStates.size());
    f[frame::kSubStateOffset] = static_cast<std::uint8_t>(
        sub_state < kSubStates.size() ? kSubStates[sub_state] : in.ConsumeIntegral<std::uint8_t>());
    if (in.ConsumeBool()) { // header bytes the agent does not look at
        for (std::size_t i : {frame::kReservedOffset, frame::kTagOffset, frame::kSerialOffset,
                              frame::kClientMarkOffset, frame::kLengthOffset}) {
            f[i] = in.ConsumeIntegral<std::uint8_t>();
        }
    }
    const int c = f[frame::kCommandOffset];
    const int s = f[frame::kSubStateOffset];
    if (c == 2) {
        const std::string word = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 18));
        std::copy(word.begin(), word.end(),
                  f.begin() + static_cast<long>(frame::payload_offset(18)));
    } else {
        const std::string data = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 242));
        std::copy(data.begin(), data.end(), f.end() - static_cast<long>(data.size()));
    }
    if (c == 2 || ((c == 3 || c == 4) && s == 6)) {
        const std::string reply = tool_reply(in);
        fuzz_stand_in::tool.replies.push_back(reply);
        d.model.tool_replies.push_back(reply);
    }
    if ((c == 3 || c == 4) && s == 1) {
        const HttpResponse r = http_response(in);
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            put_be(f, frame::payload_offset(4), 4, r.body_size());
            break;
        case 1:
            put_be(f, frame::payload_offset(4), 4, 0);
            break;
        default:
            put_be(f, frame::payload_offset(4), 4, in.ConsumeIntegral<std::uint32_t>());
            break;
        }
        fuzz_stand_in::download.responses.push_back(r);
        d.model.responses.push_back(r);
    }

    // Cut into deliveries: as the library marks them (the message's end on
    // the last only), or with any fragment state.
    const bool any_state = in.ConsumeIntegralInRange(0, 7) == 0;
    const std::string bytes = as_text(f);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, bytes.size() - at);
        const bool last = at + n == bytes.size();
        bool final_fragment = last;
        std::size_t remaining = last || in.ConsumeBool() ? 0 : bytes.size() - at - n;
        if (any_state) {
            final_fragment = in.ConsumeBool();
            remaining = in.ConsumeIntegralInRange<std::size_t>(0, 3);
        }
        deliver(d, bytes.substr(at, n), final_fragment, remaining);
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ventorelle::firmware::set_buffer_capacity(kBufferCapacity);
    fuzz_stand_in::install_tool();
    // The temp firmware file and the status files go to a private folder.
    ::setenv("VENTORELLE_WORK_DIR", fuzz_support::private_folder().c_str(), 1);
    AppData_init(&AppData);
    AppData.serial_number = kSerial;
    fuzz_stand_in::use_link_stand_in();
    fuzz_stand_in::install_download_network();
    tracing = std::getenv("FUZZ_TRACE") != nullptr;
    // The agent's own lines are part of a trace.
    lws_set_log_level(tracing ? LLL_ERR | LLL_NOTICE | LLL_USER : 0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz_stand_in::reset();
    fuzz_stand_in::link = {};
    fuzz_stand_in::download = {};
    ventorelle::forget_download(ventorelle::firmware_job());
    ventorelle::firmware::remove_temp_file();

    Dialogue d;
    ventorelle::publish_link(d.link);
    fuzz_stand_in::link_record = &d.link;
    static constexpr std::array<int, 4> kModels{52, 51, 53, 50};
    d.model.model_number = kModels[in.ConsumeIntegralInRange<std::size_t>(0, kModels.size() - 1)];
    AppData.zr5_model = d.model.model_number;
    establish(d);

    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        const int kind = in.ConsumeIntegralInRange(0, 7);
        trace("step %d: %d\n", step, kind);
        switch (kind) {
        case 0:
            send_frame(d, in);
            break;
        case 1: {
            const std::string bytes = in.ConsumeRandomLengthString(300);
            const bool final_fragment = in.ConsumeBool();
            deliver(d, bytes, final_fragment, in.ConsumeIntegralInRange<std::size_t>(0, 3));
            break;
        }
        case 2:
            service(d);
            break;
        case 3:
            writable(d, in.ConsumeIntegralInRange(0, 7) != 0
                            ? std::nullopt
                            : std::optional<int>(in.ConsumeIntegralInRange(-1, 255)));
            break;
        case 4:
            if (d.model.connected) {
                close(d);
            }
            establish(d);
            break;
        case 5:
            tamper(d, in);
            break;
        default: // a usual turn: a service call, then the write it asked for
            service(d);
            writable(d, std::nullopt);
            break;
        }
    }
    // Whatever is still waiting is handled and answered.
    for (std::size_t i = 0; i <= 2 * kMaxWaiting && d.model.connected &&
                            (!d.model.waiting.empty() || d.model.to_write);
         ++i) {
        service(d);
        writable(d, std::nullopt);
    }
    FUZZ_CHECK(!d.model.connected || (d.model.waiting.empty() && !d.model.to_write));
    if (d.model.connected) {
        close(d);
    }
    check_agent(d);
    fuzz_stand_in::link_record = nullptr;
    return 0;
}
