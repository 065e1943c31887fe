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

std::optional<std::string> read_all(int fd) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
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

std::optional<std::string> read_in(const std::string &dir, const std::string &name) {
    const UniqueFd fd(open_in_trusted_dir(dir.c_str(), name.c_str(), O_RDONLY, 0));
    if (!fd) {
        return std::nullopt;
    }
    return read_all(fd.get());
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            lines.emplace_back(text, start, end - start);
        }
        start = end + 1;
    }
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

int append_history(const std::string &dir, const std::string &line, std::size_t limit) {
    if (make_dirs(dir.c_str(), kStateDirMode) != 0) {
        return errno;
    }
    const std::string name(kHistoryFileName);
    std::string existing;
    if (auto text = read_in(dir, name)) {
        existing = std::move(*text);
    } else if (errno != ENOENT) {
        return errno;
    }
    std::vector<std::string> lines = split_lines(existing);
    if (lines.size() + 1 > limit) {
        const std::size_t keep = limit > 0 ? limit - 1 : 0;
        std::string text;
        for (std::size_t i = lines.size() - std::min(keep, lines.size()); i < lines.size(); ++i) {
            text += lines[i] + "\n";
        }
        text += line + "\n";
        return replace_file_atomically(dir, name, text, kHistoryMode);
    }
    const UniqueFd fd(open_in_trusted_dir(dir.c_str(), name.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                          kHistoryMode));
    if (!fd) {
        return errno;
    }
    // A line cut short by a crash stays a line of its own.
    const bool cut = !existing.empty() && existing.back() != '\n';
    return write_all(fd.get(), (cut ? "\n" : "") + line + "\n");
}

std::optional<std::vector<std::string>> read_history(const std::string &dir) {
    const auto text = read_plain_file(dir + "/" + std::string(kHistoryFileName));
    if (!text) {
        if (errno == ENOENT) {
            return std::vector<std::string>{};
        }
        return std::nullopt;
    }
    return split_lines(*text);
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
        HistoryFailure history_failed;
        bool history_failure_told = false;

        void history(const std::optional<FirmwareOutcome> &before,
                     const std::optional<FirmwareOutcome> &after) {
            if (!after || before == after) {
                return;
            }
            const int error = append_history(state_dir(), render_outcome(*after));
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
    // The first file shows the record as it stood before the listener came.
    replace_file_atomically(work_dir(), std::string(kStatusFileName), render_status(publisher->doc),
                            kStatusMode);
    agent_status().add_listener([publisher](const AgentStatusSnapshot &now) { (*publisher)(now); });
}

} // namespace ventorelle
