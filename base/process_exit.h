// The one way out of the process.
#pragma once

#include <chrono>

namespace node::base {

// How long ExitProcess lets stdio's buffers take to be written.
inline constexpr std::chrono::seconds kExitFlushBound{1};

// Ends the process with `status`: the one way out of every path that ends it, the
// ordinary ones and the failures alike. In order:
//
//   1. waits for the entry another thread is writing, within the bound of the wait
//      set by SetExitWait (the logger's: its output is kept from then on, so no
//      entry is cut and none begins);
//   2. flushes stdio's buffers (what a component printf'd) within kExitFlushBound: a
//      standard output that takes nothing costs those bytes, never the status or
//      the bound, since the process then ends with `status` all the same;
//   3. runs the leak check in builds with the leak sanitizer, so a leak fails the
//      process with the sanitizer's status;
//   4. ends at once (EndProcessNow): no destructor or exit handler runs, and threads
//      a component may still run neither hold the exit up nor meet destroyed globals.
//
// Steps 1 and 2 use SIGALRM and the real-time interval timer (see ExitDeadline).
[[noreturn]] void ExitProcess(int status);

// Step 4 alone: _exit. Async-signal-safe, for signal handlers and the bounds that
// end the process when the steps before it hang.
[[noreturn]] void EndProcessNow(int status);

// Sets the wait of step 1: it returns once no entry is being written, or once its
// own bound has passed, and then keeps the output. One wait for the process, set
// once at set-up; nullptr removes it.
void SetExitWait(void (*wait)());

}  // namespace node::base
