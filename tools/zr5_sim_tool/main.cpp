// zr5_sim_tool: a simulated device tool for tests, the demonstration and the
// benchmarks. It keeps the real tool's contract (options, replies, failure
// texts) and is told through a profile file which device to present and
// which failure to act out.
#include "device/serial_mask.h"
#include "tools/zr5_sim_tool/reply_encoder.h"
#include "tools/zr5_sim_tool/sim_profile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using zr5sim::Failure;
using zr5sim::Kind;
using zr5sim::Profile;

// main prints this text for -h before it reads any profile, so the help works even when the
// profile is broken. The keys, limits and defaults named here are set in Profile::set and in
// Profile's member initialisers, so a change there has to be repeated here. It is a raw string:
// the backslash escapes reach the user as typed.
constexpr const char *kUsage = R"(Usage: zr5_sim_tool -w WORD
       zr5_sim_tool -MCU -u FILE
       zr5_sim_tool -DSP -u FILE
       zr5_sim_tool -h | --help

Simulated zr5 device tool. It answers like the device tool and acts out its
failures on request.

  -w WORD       send an 18-digit upper-case hex request word; prints the
                device's reply word (18 upper-case hex digits). The serial,
                MCU and DSP queries are recognised by their (selector, item
                code) pairs (2,4), (1,1) and (2,2); any other well-formed word
                is a raw request and gets raw_value. A malformed word gets
                "Input/Output Error.".
  -MCU -u FILE  install MCU firmware; prints "OPERATIONCOMPLETE" when FILE
  -DSP -u FILE  exists and is readable, else "Input/Output Error.".

The device is described by the profile file named in ZR5_SIM_PROFILE, read
again on every run (without it the defaults apply). One "key = value" per
line; "#" starts a comment line; blanks around key and value are dropped.
Numbers are decimal or 0x-hex. An unknown key or bad value makes the tool
print a message on standard error and exit with status 2, printing nothing.

  serial = N             serial number presented (default 12345678); the
                         reply carries it XOR the agent's serial-number mask
  model = N              replace the serial number's model digits (serial
                         / 10000 % 100) with N, 0-99
  mcu_version = a.b.c.d  MCU firmware version (default 2.1.0.7)
  dsp_version = a.b.c.d  DSP firmware version (default 3.0.4.1)
  raw_value = N          value in the reply to a raw request (default 0)
  alt_pair = 0|1         answer with the other accepted (selector, item code)
                         pair: serial (1,5), MCU (2,2), DSP (1,1)
  noise = 0|1            fill the reply bits that a reader ignores with a
                         pattern instead of zeros
  fail[.KIND] = MODE     failure to act out (default none)
  reply[.KIND] = TEXT    print TEXT instead of the answer; escapes \n \r \t
                         \0 \\ \xHH (use \x20 for edge blanks)
  delay_ms[.KIND] = N    sleep N ms before answering (up to 3600000: a tool
                         that hangs)
  linger_ms[.KIND] = N   first start a child that keeps the tool's output
                         (and every other descriptor) open for N ms after
                         the tool has ended, in the tool's process group
  exit_status[.KIND] = N exit status after answering (default 0)
  pieces = N             write the output in N pieces (default 1)
  piece_gap_ms = N       pause between pieces (default 20)
  flood = BYTES          print BYTES bytes of hex digits instead of the answer
  log = PATH             append one line per run: the arguments (without the
                         program path), each in double quotes, separated by
                         one blank; " and \ are escaped as \" and \\, bytes
                         outside printable ASCII as \xHH
  capture = PATH         copy the bytes of the -u FILE to PATH
  fd_report = PATH       write the numbers of the open descriptors the tool
                         was started with (below 1024), blank-separated
  done_log = PATH        append "done BYTES" once the whole output is written
  trace = PATH           append "begin KIND PID" when the run starts, "child
                         KIND PID" for a lingering child, "end KIND PID" when
                         the tool has answered and is about to exit

  KIND is serial, mcu, dsp, raw or update; a key without it applies to all,
  one with it wins for that kind.
  MODE is one of
    none     the normal answer
    timeout  "Operation timed out."
    io       "Input/Output Error."
    long     the answer padded with dots to 40 characters
    lower    the answer in lower case
    echo     the request word (for -u: the file path)
    silent   no output at all
    crash    the first half of the answer, then death by SIGSEGV
  A failure, a reply or a flood replaces the work itself: no firmware is
  captured then.
)";

// What the command line asks for, as worked out by classify. For -w only word is filled, for -u
// only file; kind then selects which per-kind profile keys apply to the run.
struct Invocation {
    Kind kind = Kind::raw;
    std::string word; // -w
    std::string file; // -u
    // Set when the -w word does not parse. The kind stays raw, so the raw keys of the profile
    // still apply, and a reply or failure set for raw wins over the error text that normal_answer
    // gives.
    bool malformed_word = false;
};

// Sorts the arguments by count and position, so the options cannot be reordered. A malformed word
// still yields an Invocation, because the tool must answer it with an error text; nullopt is kept
// for command lines of any other shape, which main ends with status 2.
std::optional<Invocation> classify(const std::vector<std::string> &args) {
    Invocation inv;
    if (args.size() == 2 && args[0] == "-w") {
        inv.word = args[1];
        const auto request = zr5sim::parse_request(inv.word);
        // Only the selector and item code decide the kind; the other bits of the word are not
        // looked at. A well-formed word with another pair, say (1,5), keeps the default kind raw.
        if (!request) {
            inv.malformed_word = true;
        } else if (request->selector == 2 && request->item_code == 4) {
            inv.kind = Kind::serial;
        } else if (request->selector == 1 && request->item_code == 1) {
            inv.kind = Kind::mcu;
        } else if (request->selector == 2 && request->item_code == 2) {
            inv.kind = Kind::dsp;
        }
        return inv;
    }
    if (args.size() == 3 && (args[0] == "-MCU" || args[0] == "-DSP") && args[1] == "-u") {
        inv.kind = Kind::update;
        inv.file = args[2];
        return inv;
    }
    return std::nullopt;
}

// Loops because write may take fewer bytes than offered: after each partial write the pointer and
// the remaining size move on by n. False means that some bytes may already be out. A size of 0
// succeeds without a write call.
bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A signal that arrives before any byte was written is no failure, so the same range is
        // tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 counts as failure too; otherwise the loop would repeat forever without
        // progress.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Opens and closes the file for each line, creating it when absent. With O_APPEND each write goes
// to the end of the file, so several runs can add to one file without overwriting each other. The
// caller supplies the newline.
bool append_line(const std::string &path, const std::string &line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = write_all(fd, line.data(), line.size());
    ::close(fd);
    return ok;
}

// Puts an argument in double quotes so that blanks inside it stay distinct from the blanks that
// main puts between arguments. For example, a"b becomes "a\"b" and a tab becomes \x09.
std::string escape_argument(const std::string &arg) {
    std::string out = "\"";
    for (const char c : arg) {
        // Without the cast a byte of 0x80 or more could be a negative char, which would compare as
        // below 0x20 and print as more than two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            // Holds the backslash, the x, two digits and the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Probes each number with F_GETFD, which fails for a descriptor that is not open. The list is
// complete before the report file is opened, so the report's own descriptor does not appear in it.
void report_fds(const std::string &path) {
    std::string line;
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            line += (line.empty() ? "" : " ") + std::to_string(fd);
        }
    }
    std::ofstream(path, std::ios::trunc) << line << '\n';
}

// Does nothing without a trace path. The pid is passed in because the "child" line is written by
// the parent but names the child.
void trace(const Profile &profile, const char *event, Kind kind, pid_t pid) {
    if (!profile.trace_path().empty()) {
        append_line(profile.trace_path(), std::string(event) + " " + zr5sim::kind_name(kind) + " " +
                                              std::to_string(pid) + "\n");
    }
}

// A child that outlives the tool and holds what the tool holds, its output
// among it, as a helper program left running would.
void start_lingering_child(const Profile &profile, Kind kind) {
    const unsigned ms = profile.linger_ms(kind);
    if (ms == 0) {
        return;
    }
    // The child inherits the descriptors and the process group. The parent does not wait for it,
    // so the tool can end while a reader of its output still sees no end of file.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves through _exit after its sleep, so it neither flushes stdio buffers
        // copied from the parent nor goes on into the rest of main.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::_exit(0);
    }
    if (pid > 0) {
        trace(profile, "child", kind, pid);
    }
}

// Builds the answer to a well-formed word. The alternative pairs of MCU and DSP are each other's
// normal pairs: with alt_pair set, an MCU query is answered with (2,2) and a DSP query with (1,1).
std::string reply_word(const Profile &profile, const Invocation &inv) {
    const bool alt = profile.alt_pair();
    switch (inv.kind) {
    case Kind::serial:
        // The serial number travels masked; XOR with the same mask a second time gives it back.
        return zr5sim::to_hex(zr5sim::encode_reply(alt ? 1 : 2, alt ? 5 : 4,
                                                   profile.serial() ^ ventorelle::kSerialNumberMask,
                                                   profile.noise()));
    case Kind::mcu:
        return zr5sim::to_hex(
            zr5sim::encode_reply(alt ? 2 : 1, alt ? 2 : 1, profile.mcu_version(), profile.noise()));
    case Kind::dsp:
        return zr5sim::to_hex(
            zr5sim::encode_reply(alt ? 1 : 2, alt ? 1 : 2, profile.dsp_version(), profile.noise()));
    default: {
        // A raw reply repeats the pair of its own request. The second parse has a value here
        // because normal_answer turns malformed words away first and sends updates to install.
        const auto request = zr5sim::parse_request(inv.word);
        return zr5sim::to_hex(zr5sim::encode_reply(request->selector, request->item_code,
                                                   profile.raw_value(), profile.noise()));
    }
    }
}

// The firmware installation: reading the whole file is what the device
// would receive.
std::string install(const Profile &profile, const std::string &file) {
    // Binary mode keeps the bytes unchanged, so that the capture can be compared with the firmware
    // file byte for byte.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return "Input/Output Error.";
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return "Input/Output Error.";
    }
    if (!profile.capture_path().empty()) {
        std::ofstream out(profile.capture_path(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A capture file that cannot be opened also ends up here. The reason goes to standard
        // error, while the caller sees the same text as for an unreadable firmware file.
        if (!out) {
            std::fprintf(stderr, "zr5_sim_tool: cannot write %s\n", profile.capture_path().c_str());
            return "Input/Output Error.";
        }
    }
    return "OPERATIONCOMPLETE";
}

// The answer without any failure acted out. Updates are handled first since they have no request
// word; the malformed check must come before reply_word, which relies on a word that parses.
std::string normal_answer(const Profile &profile, const Invocation &inv) {
    if (inv.kind == Kind::update) {
        return install(profile, inv.file);
    }
    if (inv.malformed_word) {
        return "Input/Output Error.";
    }
    return reply_word(profile, inv);
}

// Dies by a real SIGSEGV, so that the parent process sees death by signal and not an exit status.
// The core limit of zero avoids a core file, and the default action is restored in case the signal
// was inherited as ignored. If raise still returns, for instance because the signal is blocked,
// the exit status is 139, that is 128 + 11.
[[noreturn]] void crash() {
    const struct rlimit no_core {};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    ::_exit(139);
}

// Failures stand in for the work: the answer is only computed (and firmware
// only captured) when the device is meant to do its job.
std::string act_out(const Profile &profile, const Invocation &inv) {
    const Failure failure = profile.failure(inv.kind);
    switch (failure) {
    case Failure::timeout:
        return "Operation timed out.";
    case Failure::io:
        return "Input/Output Error.";
    case Failure::echo:
        return inv.kind == Kind::update ? inv.file : inv.word;
    case Failure::silent:
        return {};
    case Failure::none:
        break;
    case Failure::long_reply:
    case Failure::lower:
    case Failure::crash: {
        // These distort an answer that the device would have given.
        std::string answer = inv.kind == Kind::update ? std::string("OPERATIONCOMPLETE")
                                                      : normal_answer(profile, inv);
        // Pads to 40 characters, but adds at least one dot to an answer that is already that long.
        // An 18-digit reply word gets 22 dots.
        if (failure == Failure::long_reply) {
            answer.resize(std::max<std::size_t>(40, answer.size() + 1), '.');
        } else if (failure == Failure::lower) {
            std::transform(answer.begin(), answer.end(), answer.begin(), [](char c) {
                return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            });
        } else {
            // Writes directly to standard output because crash does not return to main: 9 of the
            // 18 digits of a reply word, or "OPERATIO" for an update. The pieces setting has no
            // effect here, and neither the "done" nor the "end" line is written.
            write_all(STDOUT_FILENO, answer.data(), answer.size() / 2);
            crash();
        }
        return answer;
    }
    }
    return normal_answer(profile, inv);
}

// Spreads the text over the set number of pieces, with a pause before each one but the first.
// pieces is at least 1, as Profile::set refuses 0, so the division is defined.
bool write_output(const Profile &profile, const std::string &text) {
    const unsigned pieces = profile.pieces();
    // Rounded up so that the pieces cover the whole text: 18 characters in 4 pieces give a step of
    // 5 and lengths 5, 5, 5 and 3.
    const std::size_t step = (text.size() + pieces - 1) / pieces;
    for (unsigned i = 0; i < pieces; ++i) {
        // With more pieces than needed, start stops at the end of the text and the remaining
        // pieces are empty, though their pauses still take place. 18 characters in 7 pieces make
        // six of 3 and an empty one.
        const std::size_t start = std::min(text.size(), i * step);
        const std::size_t len = std::min(step, text.size() - start);
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(profile.piece_gap_ms()));
        }
        if (!write_all(STDOUT_FILENO, text.data() + start, len)) {
            return false;
        }
    }
    return true;
}

// Repeats one 64 KiB block, so memory use does not grow with the requested size. 100000 bytes go
// out as 65536 and then 34464; the digit pattern runs on across blocks because the block is a
// whole number of patterns.
bool write_flood(std::uint64_t bytes) {
    std::string block;
    while (block.size() < 65536) {
        block += "0123456789ABCDEF";
    }
    while (bytes > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes, block.size()));
        if (!write_all(STDOUT_FILENO, block.data(), n)) {
            return false;
        }
        bytes -= n;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string error;
    const std::optional<Profile> profile = Profile::load(error);
    if (!profile) {
        std::fprintf(stderr, "zr5_sim_tool: %s\n", error.c_str());
        return 2;
    }
    // Before the tool opens anything itself.
    if (!profile->fd_report_path().empty()) {
        report_fds(profile->fd_report_path());
    }
    // Logged before the arguments are classified, so a run with unknown options leaves a log line
    // too, though no trace lines.
    if (!profile->log_path().empty()) {
        std::string line;
        for (const std::string &arg : args) {
            line += (line.empty() ? "" : " ") + escape_argument(arg);
        }
        append_line(profile->log_path(), line + "\n");
    }
    const std::optional<Invocation> inv = classify(args);
    if (!inv) {
        std::fputs("zr5_sim_tool: unknown options (see -h)\n", stderr);
        return 2;
    }

    trace(*profile, "begin", inv->kind, ::getpid());
    // Started before the delay and before any output, so the child already holds the descriptors
    // while the tool is still waiting to answer.
    start_lingering_child(*profile, inv->kind);
    std::this_thread::sleep_for(std::chrono::milliseconds(profile->delay_ms(inv->kind)));
    std::uint64_t written = 0;
    bool ok = false;
    // Order of precedence: flood, then a fixed reply, then the failure or the normal answer. The
    // test is for presence, so flood = 0 also replaces the answer and prints nothing.
    if (profile->flood()) {
        ok = write_flood(*profile->flood());
        written = *profile->flood();
    } else {
        const std::optional<std::string> fixed = profile->reply(inv->kind);
        const std::string text = fixed ? *fixed : act_out(*profile, *inv);
        ok = write_output(*profile, text);
        written = text.size();
    }
    // Written only after every byte was accepted, so a missing line tells that the output was cut
    // short or the tool was killed while writing.
    if (ok && !profile->done_log_path().empty()) {
        append_line(profile->done_log_path(), "done " + std::to_string(written) + "\n");
    }
    trace(*profile, "end", inv->kind, ::getpid());
    // A failed write gives status 1 whatever exit_status says.
    return ok ? profile->exit_status(inv->kind) : 1;
}
