// Small helpers that take a file's name, extension and folder apart from a
// path, draw a random file id and form ".bin" file names.
//
// Every text returned here, except the id of _set_file_id, is new, allocated
// with malloc and owned by the caller (MallocText releases it). Running out of
// memory is fatal: the message is printed as perror prints it and the process
// ends with status 1.
//
// The names begin with an underscore, which is reserved at global scope, so
// they live in the agent's namespace.
#pragma once

#include <cstdlib>
#include <memory>

namespace ventorelle {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// Seeds rand() with the current time in whole seconds and draws 18 characters
// of [0-9A-Za-z] into a process-wide buffer, which it returns. Ids drawn in
// the same second are therefore equal. Not for concurrent use.
char *_set_file_id();

// The base name between the last separator ('/' or '\\') and the last dot
// when the path has both and the dot comes later; otherwise the whole path.
char *_get_file_name(const char *path);

// The text after the last dot, or the empty text; separators play no part.
char *_get_file_extension(const char *path);

// The text up to and including the last '/', or "." without one.
char *_get_file_path(const char *path);

// The name itself when its extension is exactly "bin", else name + ".bin".
char *_set_bin_extension(const char *name);

// The local date and time as "YYYYmmddHHMMSS.bin". Without memory it writes
// "Memory allocation failed\n" and ends the process with status 1.
char *set_bin_filename();

} // namespace ventorelle
