// The exit signals (SIGINT, SIGTERM, SIGQUIT), delivered into a queue of one.
#pragma once

namespace node::base {

// Delivers SIGINT, SIGTERM and SIGQUIT into a queue of capacity one instead of
// their default actions, from now on and for the rest of the process; a signal
// that finds the queue full is dropped. The three signals are also unblocked in
// the calling thread, whatever mask it inherited, so that they reach the queue.
// Needs no descriptor and no memory, and cannot fail. Call once, from the main
// thread, before any call of WaitExitSignal.
void InstallExitSignals();

// Blocks until the queue yields a signal and returns its number. Nothing else ends
// the wait. The signal stays in the queue, so later ones are dropped.
int WaitExitSignal();

// The text form of an exit signal: "interrupt", "terminated", "quit".
const char* SignalText(int sig);

}  // namespace node::base
