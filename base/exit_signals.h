// The process's signal dispositions: the exit signals (SIGINT, SIGTERM, SIGQUIT)
// delivered into a queue of one, the output signals ignored, and no core dumps.
#pragma once

namespace node::base {

// SIGPIPE and SIGXFSZ ignored for the whole process: a write to a pipe or socket
// whose reader has gone fails with EPIPE, and one past the file-size limit with
// EFBIG, instead of ending the process by the signal (SIGXFSZ's default action also
// dumps core). Async-signal-safe; calling it again does nothing more.
void IgnoreOutputSignals();

// Makes the process undumpable (PR_SET_DUMPABLE 0): a crash, or a signal whose
// default action dumps core (SIGQUIT, SIGSEGV, SIGXCPU, ...), writes no core file
// and hands none to a core handler, whatever the core limit, so the secrets the
// process holds in memory (the swarm key) are never written to disk. The process's
// own user can then no longer trace it or read some of its /proc files; the
// all-thread dump makes the process dumpable for the moment it reads them. Where
// the prctl is refused (a seccomp filter), the soft core limit is set to 1 instead,
// which keeps core files and core handlers out as well (unless the hard limit is 0,
// which leaves a core handler its cores).
void KeepOutOfCoreDumps();

// Delivers SIGINT, SIGTERM and SIGQUIT into a queue of capacity one instead of
// their default actions, from now on and for the rest of the process; a signal
// that finds the queue full is dropped. The three signals are also unblocked in
// the calling thread, whatever mask it inherited, so that they reach the queue.
// Needs no descriptor and no memory, and cannot fail. Call once, from the main
// thread, before any call of WaitExitSignal.
//
// `on_first`, when given, is called by the handler of the signal that fills the
// queue, on whichever thread takes it, before any thread returns from
// WaitExitSignal: it must be async-signal-safe. It starts what must run from the
// signal's arrival even if the waiting thread never gets to run again (a bound on
// the shutdown while that thread is blocked writing to a stalled output).
void InstallExitSignals(void (*on_first)() = nullptr);

// Blocks until the queue yields a signal and returns its number. Nothing else ends
// the wait. The signal stays in the queue, so later ones are dropped.
int WaitExitSignal();

// The text form of an exit signal: "interrupt", "terminated", "quit".
const char* SignalText(int sig);

}  // namespace node::base
