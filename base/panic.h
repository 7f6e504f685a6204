// The unrecoverable failure of a programming error: message, stack, status 2.
#pragma once

#include <string_view>

#include <node/base/build_mode.h>

namespace node::base {

// Raises an unrecoverable failure for a programming error. Nothing recovers it:
// standard error receives "panic: ", `message` and a line feed, a blank line and the
// calling thread's stack trace (first frame: the caller of Panic), then the process
// ends with status 2 through ExitProcess, without running destructors or exit
// handlers.
[[noreturn]] void Panic(std::string_view message);

}  // namespace node::base
