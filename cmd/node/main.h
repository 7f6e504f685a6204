// node::Main, the node's lifecycle: options, configuration, components, signals,
// shutdown and exit statuses, for the node and for nodes of one's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <node/app/component.h>

namespace node {

namespace detail {
void DeclareOption(std::string* target, std::string_view name, const std::string& default_value,
                   std::string_view usage);
void DeclareOption(bool* target, std::string_view name, bool default_value, std::string_view usage);
void DeclareOption(std::int64_t* target, std::string_view name, std::int64_t default_value,
                   std::string_view usage);
void DeclareOption(std::uint64_t* target, std::string_view name, std::uint64_t default_value,
                   std::string_view usage);
void DeclareOption(double* target, std::string_view name, double default_value,
                   std::string_view usage);
void DeclareOption(std::chrono::nanoseconds* target, std::string_view name,
                   std::chrono::nanoseconds default_value, std::string_view usage);
}  // namespace detail

// A command-line option of a node of one's own, parsed by Main with the node's own
// (-c, -v, -h) and by the same rules: "-name value", "-name=value", one or two
// dashes, a boolean without a value is true, parsing stops at the first positional
// argument or at "--". T is the option's kind:
//
//   std::string               text, shown as "string" in the option summary
//   bool                      boolean (1 t T TRUE true True / 0 f F FALSE false False)
//   std::int64_t              "int": decimal, or 0x, 0o, 0b with an optional sign
//   std::uint64_t             "uint", the same without a negative value
//   double                    "float": decimal or hexadecimal, inf, nan
//   std::chrono::nanoseconds  "duration": "30s", "1m30s", "300ms"
//
// -h and the usage text list it among the node's options in byte order of the names,
// with its usage text and its default when that is not the kind's zero. A value
// that doesn't parse ends the process with status 2 after `invalid value "x" for
// flag -name: parse error` (or `...: value out of range`) and the usage text.
//
//   const node::Option<std::int64_t> port("p", 8080, "port to listen on");
//   ... from a component's Init, or in main after Main has parsed:  *port
//
// Declare options before Main runs (at namespace scope, or in main before the call),
// and keep them for the process: the object is where the value is kept, never moved.
// A name that is empty, begins with "-", holds "=", or is declared already (the
// node's own included), more than 61 options of one's own, and a declaration after
// Main has parsed the command line are programming errors (Panic, naming it).
template <class T>
class Option {
 public:
  Option(std::string_view name, T default_value, std::string_view usage)
      : name_(name), usage_(usage), default_(std::move(default_value)) {
    detail::DeclareOption(&value_, name_, default_, usage_);
  }
  Option(const Option&) = delete;
  Option& operator=(const Option&) = delete;

  // The value given on the command line, else the default. Read it once Main has
  // parsed the options: from a component's Init on, from any thread.
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

 private:
  // The parser keeps views of these.
  const std::string name_, usage_;
  const T default_;
  T value_{};
};

// The path of the configuration file, the value of -c ("etc/config.yml" when not
// given), once Main has parsed the options.
std::string_view ConfigFile();

// The node's whole life, for the node itself and for a node of one's own: a custom
// node's main creates its components and returns Main(argc, argv, {&a, &b}).
//
// Main declares and parses the node's options (-c path, -v, -h, and those declared
// with Option; -help and option errors as the node answers them), loads the
// configuration named by -c (with the settings declared with
// <node/config/settings.h>, readable through their Settings from then on) and
// registers it first, as "config", then registers `components` in the order given,
// starts the container, logs "app started", tells a service manager READY=1 (when
// NOTIFY_SOCKET names one), waits for SIGINT, SIGTERM or SIGQUIT and closes the
// container under a 60-second deadline, guarded by the close watchdog.
//
// It ends the process itself and never returns (the int result only lets a main
// write `return node::Main(...)`), with the node's statuses: 0 after -v, -h, -help
// or an orderly shutdown (also after a failed start); 1 after a fatal entry
// (configuration that can't be loaded, a close failure) or an answer that can't be
// written; 2 after an option error, a duplicate component name, a component whose
// Name throws, a close timeout or a shutdown that outlasts its bound: 63 seconds
// from the exit signal, whatever holds it up (a standard error nobody reads, say),
// after which the process writes "shutdown timeout" if it can within a second, and
// ends. Every way out is base::ExitProcess: an entry another thread is writing is
// finished first (within 2 seconds), buffered standard output (stdio, std::cout) is
// flushed within a second (a full output costs those bytes, never the status), and
// the process then ends at once, so threads a component may still run neither hold
// the exit up nor meet destroyed globals.
//
// Descriptors 0, 1 and 2 that the process started without are taken once the
// configuration is read (so -c /dev/stdin reads the descriptor the node was started
// with, and one it was started without is a configuration that can't be opened) and
// before any component is initialised, so no file or socket opened later takes
// them: on /dev/null, or on a pipe whose other end is closed when /dev/null can't
// be opened.
//
// From Main's first step until it reads the configuration, an allocation that fails
// (a tiny address-space limit) ends the process with "set-up: cannot allocate
// memory" on standard error and status 1, through a new-handler that Main installs
// and then replaces with the program's own again. Before Main, linking node::main
// changes nothing: the program's new-handler and its std::bad_alloc are its own.
//
// What Main takes of the process: SIGXFSZ and SIGPIPE, ignored from the start (a
// write past the file-size limit fails with EFBIG, a write to a pipe or socket
// without reader with EPIPE, instead of ending the process); SIGINT, SIGTERM and
// SIGQUIT, caught from just before "app started" is written (so one sent as soon as
// the line is read starts the shutdown), and taking their default action before;
// and, from the same moment (the shutdown's bound waits there, to be started by the
// first exit signal), the real-time interval timer and SIGALRM (alarm,
// setitimer(ITIMER_REAL)), which components must leave alone. A SIGALRM sent from
// outside then changes nothing. The close watchdog's dump signal (SIGRTMIN+5) is
// handled from the start too: one the node did not send itself is ignored.
// The process is undumpable from the start (PR_SET_DUMPABLE 0): no crash writes a
// core file holding the swarm key, whatever the core limit, and the node's user can
// no longer attach a debugger to it (root can).
//
// The components are kept by the caller and are never destroyed; a null entry is a
// programming error, and so is a component named "config", the configuration's
// name ("component 'config' already registered", saying whose the name is). Call
// Main once, from the main thread: a second call, from any thread, is an
// unrecoverable failure ("panic: node::Main called a second time...", status 2).
int Main(int argc, char** argv, std::vector<app::Component*> components);

}  // namespace node
