// node::Main, the node's lifecycle: options, configuration, components, signals,
// shutdown and exit statuses, for the node and for nodes of one's own.
#pragma once

#include <vector>

#include <node/app/component.h>

namespace node {

// The node's whole life, for the node itself and for a node of one's own: a custom
// node's main creates its components and returns Main(argc, argv, {&a, &b}).
//
// Main declares and parses the node's options (-c path, -v, -h; -help and option
// errors as the node answers them), loads the configuration named by -c and
// registers it first, as "config", then registers `components` in the order given,
// starts the container, logs "app started", tells a service manager READY=1 (when
// NOTIFY_SOCKET names one), waits for SIGINT, SIGTERM or SIGQUIT and closes the
// container under a 60-second deadline, guarded by the close watchdog.
//
// It ends the process itself and does not return, with the node's statuses: 0 after
// -v, -h, -help or an orderly shutdown (also after a failed start); 1 after a fatal
// entry (configuration that can't be loaded, a close failure) or an answer that
// can't be written; 2 after an option error, a duplicate component name, a close
// timeout or a shutdown that outlasts its bound: 63 seconds from the exit signal,
// whatever holds it up (a standard error nobody reads, say), after which the process
// writes "shutdown timeout" if it can within a second, and ends. Ending at once
// means threads a component may still run neither hold the exit up nor meet
// destroyed globals;
// buffered standard output (stdio, std::cout) is flushed first on the ways out with
// status 0, and lost on the others.
//
// Descriptors 0, 1 and 2 that the process started without are opened on /dev/null
// once the options are answered, so no file or socket opened later takes them.
//
// Until Main reads the configuration, an allocation that fails (a tiny address-space
// limit) ends the process with "set-up: cannot allocate memory" on standard error
// and status 1, through a new-handler installed before the program's initialisers.
//
// What Main takes of the process: SIGXFSZ and SIGPIPE, ignored from the start (a
// write past the file-size limit fails with EFBIG, a write to a pipe or socket
// without reader with EPIPE, instead of ending the process), SIGINT, SIGTERM and SIGQUIT from "app
// started" on,
// and from the exit signal on the real-time interval timer and SIGALRM (alarm,
// setitimer(ITIMER_REAL)), which components must leave alone.
//
// The components are kept by the caller and are never destroyed; a null entry is a
// programming error. Call Main once, from the main thread.
int Main(int argc, char** argv, std::vector<app::Component*> components);

}  // namespace node
