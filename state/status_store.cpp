#include "state/status_store.h"

#include "state/agent_log.h"
#include "state/app_data.h"
#include "state/fd.h"
#include "state/history_entry.h"
#include "state/paths.h"
#include "state/status_document.h"
#include "state/whole_file.h"
#include "state/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libwebsockets.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ventorelle {
namespace {

constexpr mode_t kStatusMode = 0644;
// The history names firmware digests and the tool's words: not for everyone.
constexpr mode_t kHistoryMode = 0640;
constexpr mode_t kStateDirMode = 0750;
// The partial last lines set aside at start.
constexpr std::string_view kSetAsideSuffix = ".partial";
// Far above a full history; a larger file is not one we wrote.
constexpr std::size_t kReadLimit = 16u << 20;

// `added` at the end of the O_APPEND file `fd`, in one write and on disk;
// 0 or an errno value. A write cut short counts as failed.
int append_whole(int fd, const std::string &added) {
    ssize_t n = 0;
    do {
        n = ::write(fd, added.data(), added.size());
    } while (n < 0 && errno == EINTR);
    int error = 0;
    if (n < 0) {
        error = errno;
    } else if (static_cast<std::size_t>(n) < added.size()) {
        // A short write is the disk filling up; the rest would meet ENOSPC.
        error = ENOSPC;
    } else if (sync_data(fd) != 0) {
        error = errno;
    }
    return error;
}

// The whole file from its start, whatever the descriptor's offset.
std::optional<std::string> read_all(int fd) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kReadLimit) {
            errno = EFBIG;
            return std::nullopt;
        }
    }
}

// Calls `take(start, length)` for each line of `text` that is not empty; a
// last line without its newline is a line too.
template <typename Take> void each_line(const std::string &text, Take &&take) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            take(start, end - start);
        }
        start = end + 1;
    }
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    each_line(text, [&](std::size_t start, std::size_t length) {
        lines.emplace_back(text, start, length);
    });
    return lines;
}

} // namespace

HistoryFile::HistoryFile(std::string dir, std::size_t limit)
    : dir_(std::move(dir)), limit_(limit) {}

int HistoryFile::count() {
    set_aside_ = 0;
    const std::string name(kHistoryFileName);
    // Open for writing too: a partial last line is cut off here.
    const UniqueFd fd(open_in_trusted_dir(dir_.c_str(), name.c_str(), O_RDWR, kHistoryMode));
    if (!fd) {
        if (errno != ENOENT) {
            return errno;
        }
        // No folder or no file yet: the append that makes it starts at 0.
        lines_ = 0;
        cut_ = false;
        known_size_ = 0;
        return 0;
    }
    const auto text = read_all(fd.get());
    if (!text) {
        return errno;
    }
    learn(*text);
    if (cut_) {
        // When it cannot be moved, the line stays, and the next append
        // keeps its own entry apart from it.
        return set_aside_cut_line(fd.get(), *text);
    }
    return 0;
}

int HistoryFile::set_aside_cut_line(int fd, const std::string &text) {
    // Every append ends with its newline in the same write, so a last line
    // without one is what a crash or a power loss left in the middle of an
    // append. It goes, kept whole for whoever wants to look, to a side file
    // that nothing parses.
    const std::size_t end = text.rfind('\n');
    const std::size_t keep = end == std::string::npos ? 0 : end + 1;
    const std::string side = std::string(kHistoryFileName) + std::string(kSetAsideSuffix);
    const UniqueFd out(open_in_trusted_dir(dir_.c_str(), side.c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, kHistoryMode));
    if (!out) {
        return errno;
    }
    if (const int error = write_all(out.get(), text.substr(keep) + "\n"); error != 0) {
        return error;
    }
    if (sync_data(out.get()) != 0 || ::ftruncate(fd, static_cast<off_t>(keep)) != 0 ||
        sync_data(fd) != 0) {
        return errno;
    }
    learn(text.substr(0, keep));
    set_aside_ = text.size() - keep;
    return 0;
}

void HistoryFile::learn(const std::string &text) {
    lines_ = 0;
    each_line(text, [this](std::size_t, std::size_t) { ++lines_; });
    cut_ = !text.empty() && text.back() != '\n';
    known_size_ = static_cast<off_t>(text.size());
}

int HistoryFile::append(const std::string &line) {
    if (make_dirs(dir_.c_str(), kStateDirMode) != 0) {
        return errno;
    }
    const std::string name(kHistoryFileName);
    const UniqueFd fd(
        open_in_trusted_dir(dir_.c_str(), name.c_str(), O_RDWR | O_CREAT | O_APPEND, kHistoryMode));
    if (!fd) {
        return errno;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return errno;
    }
    std::optional<std::string> text; // the file, when it had to be read
    if (known_size_ != st.st_size) {
        text = read_all(fd.get());
        if (!text) {
            return errno;
        }
        learn(*text);
    }
    if (lines_ + 1 > limit_ + limit_ / 10) {
        if (!text) {
            text = read_all(fd.get());
        }
        return text ? trim(*text, line) : errno;
    }
    const std::string added = (cut_ ? "\n" : "") + line + "\n";
    if (const int error = append_whole(fd.get(), added); error != 0) {
        // What reached the file is taken back, so that it never ends in a
        // partial line that a later append would join; should even that
        // fail, the lines are counted again next time.
        struct stat after {};
        if (::fstat(fd.get(), &after) != 0 ||
            (after.st_size != st.st_size && ::ftruncate(fd.get(), st.st_size) != 0)) {
            known_size_.reset();
        }
        return error;
    }
    ++lines_;
    cut_ = false;
    *known_size_ += static_cast<off_t>(added.size());
    return 0;
}

int HistoryFile::trim(const std::string &text, const std::string &line) {
    const std::vector<std::string> lines = split_lines(text);
    const std::size_t keep = std::min(limit_ > 0 ? limit_ - 1 : 0, lines.size());
    std::string kept;
    for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
        kept += lines[i] + "\n";
    }
    kept += line + "\n";
    if (const int error =
            replace_file_whole(dir_, std::string(kHistoryFileName), kept, kHistoryMode).error;
        error != 0) {
        known_size_.reset();
        return error;
    }
    learn(kept);
    return 0;
}

std::optional<std::vector<std::string>> read_history(const std::string &dir, std::size_t limit) {
    const auto text = read_plain_file(dir + "/" + std::string(kHistoryFileName));
    if (!text) {
        if (errno == ENOENT) {
            return std::vector<std::string>{};
        }
        return std::nullopt;
    }
    std::vector<std::string> lines = split_lines(*text);
    // Up to a tenth more wait in the file for the next trim.
    if (lines.size() > limit) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
    }
    return lines;
}

std::optional<std::string> read_plain_file(const std::string &path) {
    // Reading only: another user's file will do (root asking about the
    // service's agent), but never through a link or from a FIFO or device.
    const UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    return read_all(fd.get());
}

void publish_agent_status(int pid, WallTime started_at) {
    struct Publisher {
        StatusDocument doc;
        HistoryFile history_file{state_dir()};
        // Entries not yet in the file, oldest first: a full disk delays an
        // entry instead of losing it.
        std::deque<std::string> history_waiting{};
        CatchUp history_standing{};
        CatchUp status_standing{};
        // Lines are told from the thread that catches up (the sync thread):
        // at once when the failure happens there, else at its next catch-up.
        // A change may come from the USB thread, and the network library's
        // log is not safe to write from two threads; in debug mode the log is
        // also made afresh when the sync thread starts, after the first write.
        struct Line {
            int level;
            std::string text;
        };
        std::vector<Line> untold{};
        std::optional<std::thread::id> telling_thread{};

        void tell(int level, std::string text) {
            if (telling_thread == std::this_thread::get_id()) {
                log_at_default_level(level, text);
            } else {
                untold.push_back({level, std::move(text)});
            }
        }

        void history(const std::optional<FirmwareOutcome> &before,
                     const std::optional<FirmwareOutcome> &after) {
            if (!after || before == after) {
                return;
            }
            if (history_waiting.size() >= kHistoryLimit) {
                history_waiting.pop_front();
            }
            history_waiting.push_back(render_outcome(*after));
        }

        void write_history() {
            while (!history_waiting.empty()) {
                const int error = history_file.append(history_waiting.front());
                const WriteResult done{error, error != 0 ? WriteStep::write : WriteStep::none};
                if (history_standing.note(done)) {
                    tell(LLL_ERR, "Firmware history cannot be written (" + state_dir() + "/" +
                                      std::string(kHistoryFileName) + ": " + std::strerror(error) +
                                      "); the agent goes on, and its entries wait to be written");
                }
                if (error != 0) {
                    return;
                }
                history_waiting.pop_front();
            }
        }

        void write_status() {
            const WriteResult done = replace_file_whole(work_dir(), std::string(kStatusFileName),
                                                        render_status(doc), kStatusMode);
            if (status_standing.note(done)) {
                tell(LLL_ERR, "Status file " + work_dir() + "/" + std::string(kStatusFileName) +
                                  " cannot be written (" + std::strerror(done.error) +
                                  "); it is tried again each second");
            }
        }

        void operator()(const AgentStatusSnapshot &now) {
            history(doc.record.last_download, now.last_download);
            history(doc.record.last_install, now.last_install);
            doc.record = now;
            write_history();
            write_status();
        }

        // What failed is written again; the record itself is never lost.
        void catch_up() {
            telling_thread = std::this_thread::get_id();
            for (const Line &line : untold) {
                log_at_default_level(line.level, line.text);
            }
            untold.clear();
            write_history();
            if (status_standing.behind()) {
                write_status();
            }
        }
    };
    auto publisher = std::make_shared<Publisher>();
    publisher->doc = {.pid = pid, .started_at = started_at, .record = agent_status().snapshot()};
    // Counted now, so that no download waits for the history to be read;
    // a failure here is met again, and told, at the first append.
    publisher->history_file.count();
    if (const std::size_t cut = publisher->history_file.set_aside(); cut > 0) {
        publisher->untold.push_back(
            {LLL_WARN, "Firmware history " + state_dir() + "/" + std::string(kHistoryFileName) +
                           ": a partial last line (" + std::to_string(cut) +
                           " bytes, left by a crash or a power loss) was moved to " +
                           std::string(kHistoryFileName) + std::string(kSetAsideSuffix)});
    }
    // The first file shows the record as it stood before the listener came.
    publisher->write_status();
    agent_status().add_listener([publisher](const AgentStatusSnapshot &now) { (*publisher)(now); },
                                [publisher] { publisher->catch_up(); });
}

void catch_up_status_files() {
    AppData_catch_up_files(&AppData);
    agent_status().catch_up();
}

} // namespace ventorelle
