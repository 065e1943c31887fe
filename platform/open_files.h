// The limit of open files: raised as far as the system lets the agent at
// start, warned about when that is still below what the agent needs, and
// named as the cause where descriptors ran out. A service manager or shell
// may start the agent with a soft limit as low as a few dozen.
#pragma once

#include <optional>
#include <string>

namespace ventorelle {

// What the agent holds at its busiest, with room to spare: the standard
// streams, the stop notice, the lock file and the debug log (6); libusb's
// event, timer and hot-plug descriptors (5); the sync context's wake-up,
// route and link sockets (3); a download's context with its name lookup,
// connection and image file (6); a device tool's pipes and the descriptors
// its child is started with (6); a status or history file being written
// and the service manager's socket (3). About 30; twice that leaves room
// for what the libraries open on their own (random source, resolver).
inline constexpr long kOpenFilesNeeded = 64;

// A connection needs a socket and, for a name, one for its lookup: with
// fewer free than that, the limit is why it failed.
inline constexpr int kDescriptorsPerConnection = 2;
// A network context needs its wake-up and route descriptors besides.
inline constexpr int kDescriptorsPerContext = kDescriptorsPerConnection + 2;

struct OpenFilesLimit {
    long soft = 0;
    long hard = 0; // -1: unlimited
};

// Raises the soft limit to the hard one; on macOS to no more than a process
// may have (OPEN_MAX, kern.maxfilesperproc), as setrlimit there requires.
// Returns the limits in force afterwards.
OpenFilesLimit raise_open_files_limit();

OpenFilesLimit open_files_limit();

// The one warning for a soft limit that stays below kOpenFilesNeeded.
std::optional<std::string> open_files_warning(const OpenFilesLimit &limit);

// True when fewer than `count` more descriptors can be opened right now
// because of the process's or the system's limit (EMFILE, ENFILE).
bool descriptors_short(int count);

// "too many open files (limit N)", N the soft limit in force (or `limit`).
std::string too_many_open_files();
std::string too_many_open_files(long limit);

} // namespace ventorelle
