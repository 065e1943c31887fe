// Files that readers must never see half-written: the desktop files, the
// status file and the trimmed history. Each is written whole to a temporary
// file in its own folder, flushed to disk, put in place by a rename and its
// folder flushed after, so a reader (or the disk after a power loss) holds
// the old file or the new one, never a part; when the disk is full, the old
// file stays as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ventorelle {

// What may stand at the file's name when it is replaced.
enum class AtName : std::uint8_t {
    // Anything: the rename replaces it, a planted link included, without
    // following it.
    replace,
    // Nothing, or a regular file of the agent's user; anything else (a link,
    // a FIFO, another user's file) is refused and left as it is.
    own_file_only,
};

// Where a replace failed: before the temporary file existed (the folder or
// the file could not be opened), or after (writing, flushing, renaming).
enum class WriteStep : std::uint8_t { none, open, write };

struct WriteResult {
    int error = 0; // an errno value, 0 when the new file is in place
    WriteStep failed_at = WriteStep::none;

    explicit operator bool() const { return error == 0; }
};

// Writes `text` to `dir`/`name` with permissions `mode` (whatever the umask)
// through ".`name`.tmp" in the same folder, which the folder's trust rules
// of work_files.h also cover. On any failure the temporary file is removed
// and the file at `name` is untouched.
WriteResult replace_file_whole(const std::string &dir, const std::string &name,
                               std::string_view text, mode_t mode,
                               AtName at_name = AtName::replace);

// How a file that is written again after a failure stands: behind while its
// last write failed (its owner writes it again at the next tick), and told
// once per run of failures, so that a disk full for an hour logs one line
// and a failure after a success logs again.
class CatchUp {
  public:
    // Records one write's result; true when the failure is to be logged.
    bool note(const WriteResult &result) {
        behind_ = !result;
        if (!behind_) {
            told_ = false;
            return false;
        }
        return !std::exchange(told_, true);
    }
    bool behind() const { return behind_; }

  private:
    bool behind_ = false;
    bool told_ = false;
};

} // namespace ventorelle
