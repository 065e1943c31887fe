// Claiming the work folder: the start refuses one that others could change.
#pragma once

#include <string>

namespace ventorelle {

// Exit status of a start refused because others could change the work folder
// (EX_CANTCREAT).
inline constexpr int kUntrustedWorkDirStatus = 73;

// Makes the work folder when it is missing, then checks that no one but the
// agent's user (or root) can change it: a real folder, not a symbolic link,
// owned by the agent's user or root, writable by no one else; and that the
// agent's user can make its files there. Returns 0, or
// writes one line naming the folder and the reason to standard error and
// returns kUntrustedWorkDirStatus. A folder that cannot be made is not
// refused here: the start goes on and the agent's file writes fail.
int claim_work_folder(const std::string &dir);

} // namespace ventorelle
