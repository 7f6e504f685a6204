// Ending the process at once, without destructors or exit handlers.
#pragma once

namespace node::base {

// Ends the process with `status` at once: no destructor, exit handler or stdio flush
// runs, and other threads end with it. In builds with the leak sanitizer the leak
// check runs first, as a normal exit would run it, so a leak fails the process with
// the sanitizer's status; elsewhere this is _exit.
[[noreturn]] void ExitNow(int status);

}  // namespace node::base
