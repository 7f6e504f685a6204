// The stacks of every thread of the process, captured by signalling each thread.
#pragma once

#include <cstddef>
#include <span>

namespace node::base {

// Captures the stacks of all threads of the process into `buf`: writes as much of the
// dump as fits and returns the number of bytes written, which equals buf.size() when
// the dump did not fit. Each call takes a fresh capture.
//
// The threads are listed from the kernel, so threads started by libraries are
// included. Where that list can't be read (no /proc, as in some containers and
// chroots) the dump opens with a line that says so, "threads not listed by the kernel
// (open /proc/self/task: ERROR): only the current and the main thread are shown", and
// a blank line, and shows those two. Every thread but the caller is interrupted by a
// signal of its own, ThreadDumpSignal() (the real-time signal SIGRTMIN+5), whose
// handler records the raw return addresses of its stack into storage prepared
// beforehand; the handler neither allocates nor locks, so the capture is safe while
// other threads allocate, log or hold locks. The handler acts only on the signal as
// this process sends it to itself (tgkill): sent by another process, whatever it
// claims, it is ignored. A program must neither use that signal nor block it in its
// threads: one that blocks every signal (to wait with sigwait, say) should leave it
// out of the set. A thread that does not answer within 200 ms, because it blocks the
// signal or is stopped, is still listed, marked as such, and described with what the
// kernel tells of it (/proc/self/task/TID/{stat,wchan,syscall}): its state, wait
// channel and system call, and the function its user-space program counter stands in.
// The caller's own stack is taken directly. Symbolisation happens afterwards, on the
// calling thread, each address once: what an address stands for is kept across
// captures for as long as no library is loaded or unloaded.
//
// Threads are taken in the order of their ids, a group at a time, and once the dump
// fills `buf` the rest are neither interrupted nor symbolised, so a small buffer costs
// little however many threads there are. After a capture that filled its buffer, the
// next one by the same thread within 100 ms uses the same list of threads if the
// process still has as many, so the captures of a dump that doubles its buffer list
// them about once. A thread that did not answer and still holds that request (its
// pending signals in /proc say so) is not asked again for 10 seconds: it is described
// from the kernel at once.
//
// Layout, one block per thread, a blank line between blocks, each line ending in "\n":
//
//   thread 4242 "watchdog" (current)
//   function
//   \tfile:line
//   ...
//
//   thread 4243 "worker" (no answer)
//   state S (sleeping), wchan do_sys_poll, syscall 7, pc 0x7f3a2c91e4cd
//   __GI___poll
//   \t/usr/lib/x86_64-linux-gnu/libc.so.6
//
// The header holds the thread id, its name (as the thread itself tells it, from /proc
// for one that does not answer; "?" when unknown), and "(current)" for the
// calling thread. Frames are innermost first in the form of base::AppendFrames; the
// outermost frame of a thread (its start routine's caller) is left out. The caller's
// frames begin at the caller of CaptureAllThreads.
//
// The handler is installed with SA_RESTART, so system calls it interrupts in other
// threads are restarted where the kernel allows; the few it never restarts (such as
// nanosleep or epoll_wait) return EINTR, as they do for any signal. Concurrent calls
// are serialised. The handler is installed on first use and left in place.
std::size_t CaptureAllThreads(std::span<char> buf);

// The signal that interrupts a thread to record its stack: SIGRTMIN+5. Leave it
// unblocked and unused (sigdelset(&set, ThreadDumpSignal()) before blocking a set).
int ThreadDumpSignal();

// Installs the dump signal's handler now instead of at the first capture, so that the
// signal sent from outside before any capture (kill -RTMIN+5) is ignored like a
// forged one, rather than ending the process by its default action. Idempotent and
// thread-safe; CaptureAllThreads installs it itself when this was never called.
void InstallThreadDumpHandler();

// Names the calling thread `name` (at most 15 bytes are kept), the name its block
// of a dump carries.
void NameThisThread(const char* name);

}  // namespace node::base
