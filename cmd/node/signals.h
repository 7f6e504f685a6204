#pragma once

namespace node::cmd {

// Delivers SIGINT, SIGTERM and SIGQUIT into a queue of capacity one instead of
// their default actions, from now on and for the rest of the process. A signal that
// finds the queue full is dropped. Call once, from the main thread.
void InstallExitSignals();

// Blocks until the queue yields a signal and returns its number. Nothing else ends
// the wait.
int WaitExitSignal();

// The text form of an exit signal: "interrupt", "terminated", "quit".
const char* SignalText(int sig);

}  // namespace node::cmd
