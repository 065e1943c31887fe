// Where the operator's record is kept: the status file in the work folder,
// replaced whole on each change, and the firmware history in the state
// folder, one line per outcome. Both go through the work files' safe opening,
// so a planted link or FIFO is never followed or opened.
#pragma once

#include "state/agent_status.h"
#include "state/whole_file.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ventorelle {

// The history keeps this many entries, the newest.
inline constexpr std::size_t kHistoryLimit = 1000;

// The firmware history file in folder `dir`, written by this process alone.
// An append costs one write: the number of lines is learned once and kept,
// and only when the file passes its limit by a tenth is it cut back to the
// newest `limit` lines, by an atomic replace, so one trim serves a tenth of
// the limit's appends. A size other than the one last written (the file
// edited or removed by someone else) has the lines counted again.
class HistoryFile {
  public:
    explicit HistoryFile(std::string dir, std::size_t limit = kHistoryLimit);

    // Learns the number of lines now (reads the file once), so that the
    // first append need not; called at start. A last line without its
    // newline (a crash or power loss in the middle of an append) is moved
    // to "history.jsonl.partial" and cut off. Returns 0 or an errno value;
    // append() tries again when it fails.
    int count();
    // The bytes that the last count() set aside; 0 when none.
    std::size_t set_aside() const { return set_aside_; }

    // Appends one line (the folder and the file made when missing) in one
    // write, flushed to disk; a write that cannot be whole (a full disk) is
    // taken back, so no partial line stays. A line cut short by a crash
    // that count() did not set aside stays a line of its own. Returns 0 or
    // an errno value.
    int append(const std::string &line);

  private:
    void learn(const std::string &text);
    int trim(const std::string &text, const std::string &line);
    int set_aside_cut_line(int fd, const std::string &text);

    std::string dir_;
    std::size_t limit_;
    std::size_t lines_ = 0;
    bool cut_ = false;                  // the last line has no newline
    std::optional<off_t> known_size_{}; // the size at which lines_ holds
    std::size_t set_aside_ = 0;
};

// The newest `limit` lines of the history in `dir`, oldest first; nothing
// when it cannot be read, an empty list when it does not exist.
std::optional<std::vector<std::string>> read_history(const std::string &dir,
                                                     std::size_t limit = kHistoryLimit);

// A whole regular file, opened without following a link and without
// blocking, of whichever user; or nothing with errno set. For the question
// commands, which only read.
std::optional<std::string> read_plain_file(const std::string &path);

// Publishes the record from now on: the status file on every change and a
// history line for every new download or install outcome. A write that
// fails is tried again by catch_up_status_files() until it succeeds, and a
// history entry waits for it in memory. A failure is logged once per run of
// failures, at the next catch-up; the agent goes on either way.
void publish_agent_status(int pid, WallTime started_at);

// Writes again every status file whose last write failed: the two desktop
// files, the status file and the history entries waiting. The supervision
// tick calls it each second, so the files catch up once space (or the
// folder) is back, without waiting for the next change.
void catch_up_status_files();

} // namespace ventorelle
