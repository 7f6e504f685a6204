#pragma once

#include <cstddef>
#include <span>

namespace node::base {

// Captures the stacks of all threads of the process into `buf`: writes as much of the
// dump as fits and returns the number of bytes written, which equals buf.size() when
// the dump did not fit. Each call takes a fresh capture.
//
// The threads are listed from the kernel, so threads started by libraries are
// included. Every thread but the caller is interrupted by a signal of its own
// (kThreadDumpSignal) whose handler records the raw return addresses of its stack
// into storage prepared beforehand; the handler neither allocates nor locks, so the
// capture is safe while other threads allocate, log or hold locks. A thread that
// does not answer within 200 ms, for instance because it
// blocks the signal, is still listed and marked as such. The caller's own stack is
// taken directly. Symbolisation happens afterwards, on the calling thread.
//
// Layout, one block per thread, a blank line between blocks, each line ending in "\n":
//
//   thread 4242 "watchdog" (current)
//   function
//   \tfile:line
//   ...
//
//   thread 4243 "worker" (no answer)
//
// The header holds the thread id, its name from /proc, and "(current)" for the
// calling thread. Frames are innermost first in the form of base::AppendFrames; the
// outermost frame of a thread (its start routine's caller) is left out. The caller's
// frames begin at the caller of CaptureAllThreads.
//
// The handler is installed with SA_RESTART, so system calls it interrupts in other
// threads are restarted where the kernel allows; the few it never restarts (such as
// nanosleep or epoll_wait) return EINTR, as they do for any signal. Concurrent calls
// are serialised. The handler is installed on first use and left in place.
std::size_t CaptureAllThreads(std::span<char> buf);

// The signal that interrupts a thread to record its stack.
int ThreadDumpSignal();

}  // namespace node::base
