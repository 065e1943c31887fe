#include "state/status_store.h"

#include "state/fd.h"
#include "state/history_entry.h"
#include "state/paths.h"
#include "state/status_document.h"
#include "state/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace ventorelle {
namespace {

constexpr mode_t kStatusMode = 0644;
// The history names firmware digests and the tool's words: not for everyone.
constexpr mode_t kHistoryMode = 0640;
constexpr mode_t kStateDirMode = 0750;
// Far above a full history; a larger file is not one we wrote.
constexpr std::size_t kReadLimit = 16u << 20;

int write_all(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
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

int replace_file_atomically(const std::string &dir, const std::string &name,
                            const std::string &text, mode_t mode) {
    // A dot name, so that nothing that looks for the file takes the
    // temporary one for it.
    const std::string temp = "." + name + ".tmp";
    int error = 0;
    {
        const UniqueFd fd(
            open_in_trusted_dir(dir.c_str(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
        if (!fd) {
            return errno;
        }
        error = write_all(fd.get(), text);
    }
    // The rename replaces whatever stands at the name, a planted link
    // included, without following it.
    if (error == 0 && ::rename((dir + "/" + temp).c_str(), (dir + "/" + name).c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink((dir + "/" + temp).c_str());
    }
    return error;
}

HistoryFile::HistoryFile(std::string dir, std::size_t limit)
    : dir_(std::move(dir)), limit_(limit) {}

int HistoryFile::count() {
    const std::string name(kHistoryFileName);
    const UniqueFd fd(open_in_trusted_dir(dir_.c_str(), name.c_str(), O_RDONLY, 0));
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
    if (const int error = write_all(fd.get(), added); error != 0) {
        // Part of it may be in the file: count again next time.
        known_size_.reset();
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
            replace_file_atomically(dir_, std::string(kHistoryFileName), kept, kHistoryMode);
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

void publish_agent_status(int pid, WallTime started_at, HistoryFailure history_failed) {
    struct Publisher {
        StatusDocument doc;
        HistoryFile history_file{state_dir()};
        HistoryFailure history_failed;
        bool history_failure_told = false;

        void history(const std::optional<FirmwareOutcome> &before,
                     const std::optional<FirmwareOutcome> &after) {
            if (!after || before == after) {
                return;
            }
            const int error = history_file.append(render_outcome(*after));
            if (error != 0 && !history_failure_told) {
                history_failure_told = true;
                if (history_failed != nullptr) {
                    history_failed(state_dir() + "/" + std::string(kHistoryFileName) + ": " +
                                   std::strerror(error));
                }
            }
        }

        void operator()(const AgentStatusSnapshot &now) {
            history(doc.record.last_download, now.last_download);
            history(doc.record.last_install, now.last_install);
            doc.record = now;
            // A status file that cannot be written now is written whole at
            // the next change; the record itself is never lost.
            replace_file_atomically(work_dir(), std::string(kStatusFileName), render_status(doc),
                                    kStatusMode);
        }
    };
    auto publisher = std::make_shared<Publisher>();
    publisher->doc = {.pid = pid, .started_at = started_at, .record = agent_status().snapshot()};
    publisher->history_failed = history_failed;
    // Counted now, so that no download waits for the history to be read;
    // a failure here is met again, and told, at the first append.
    publisher->history_file.count();
    // The first file shows the record as it stood before the listener came.
    replace_file_atomically(work_dir(), std::string(kStatusFileName), render_status(publisher->doc),
                            kStatusMode);
    agent_status().add_listener([publisher](const AgentStatusSnapshot &now) { (*publisher)(now); });
}

} // namespace ventorelle
