// Reading a whole file, with the node's error texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <node/base/error.h>

namespace node::base {

// Reads the whole file at `path` (relative paths against the working directory; the
// path is used exactly as given, an empty one included). No size limit applies.
//
// On failure the text is "open <path>: <description>" when the file can't be opened
// and "read <path>: <description>" when reading it fails afterwards (a directory opens
// but can't be read), the description being the system's text for the error with a
// lower-case first letter ("no such file or directory", "is a directory"). Running
// out of memory, a file too large for the address space left or one that never
// ends (/dev/zero), fails the same way with "cannot allocate memory".
[[nodiscard]] std::pair<std::string, Error> ReadFile(std::string_view path);

}  // namespace node::base
