// Saving a file's new content whole, as a user would expect of a "save": a file is replaced only
// when it is a regular file, and a failed save leaves it as it was; what is not a file (a FIFO,
// a terminal, /dev/null) is written into as it is, never replaced.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// Saves `content` as what `path` (a str, bytes or path object) names:
// - nothing, or a regular file: the content is written to a new file beside it and renamed over
//   it, so a failed save leaves the earlier file whole. A file keeps its permissions, owner and
//   group. A file with other hard links, or in a folder that takes no new file, is written where
//   it is, its room taken before the first byte is written.
// - a symbolic link: the file it names is saved, the link is kept.
// - a FIFO, a terminal or another device: the content is written into it. Opening a FIFO waits
//   for its reader (the GIL is let go while it waits, and a signal ends the wait with its Python
//   error, KeyboardInterrupt for Ctrl-C).
// - a folder or a socket is refused.
// Every failure is an OSError naming the file.
void save_file(nb::handle path, const std::string& content);

}  // namespace kit KIT_EXPORT
