// Where the operator's record is kept: the status file in the work folder,
// replaced whole on each change, and the firmware history in the state
// folder, one line per outcome. Both go through the work files' safe opening,
// so a planted link or FIFO is never followed or opened.
#pragma once

#include "state/agent_status.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ventorelle {

// The history keeps this many entries, the newest.
inline constexpr std::size_t kHistoryLimit = 1000;

// Writes `text` to `dir`/`name` through a temporary file in the same folder
// and a rename, so a reader sees the old file or the new one, never a part.
// Returns 0 or an errno value.
int replace_file_atomically(const std::string &dir, const std::string &name,
                            const std::string &text, mode_t mode);

// Appends one line to the history file in `dir` (made when missing), then
// keeps only the newest `limit` lines, trimmed by an atomic replace. Returns
// 0 or an errno value.
int append_history(const std::string &dir, const std::string &line,
                   std::size_t limit = kHistoryLimit);

// The lines of the history in `dir`, oldest first; nothing when it cannot be
// read, an empty list when it does not exist.
std::optional<std::vector<std::string>> read_history(const std::string &dir);

// A whole regular file, opened without following a link and without
// blocking, of whichever user; or nothing with errno set. For the question
// commands, which only read.
std::optional<std::string> read_plain_file(const std::string &path);

// Publishes the record from now on: the status file on every change and a
// history line for every new download or install outcome. `history_failed`
// is called with the reason once, the first time the history cannot be
// written; the agent goes on either way.
using HistoryFailure = void (*)(const std::string &why);
void publish_agent_status(int pid, WallTime started_at, HistoryFailure history_failed);

} // namespace ventorelle
