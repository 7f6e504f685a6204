// The node's lifecycle: options, start-up, the wait for an exit signal, shutdown.
// The node's own entries are logged from here, so they carry this file's location.
#include <node/main.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <node/app/app.h>
#include <node/app/build_info.h>
#include <node/app/logger/log.h>
#include <node/app/watchdog.h>
#include <node/base/context.h>
#include <node/base/descriptor.h>
#include <node/base/errno_text.h>
#include <node/base/exit_deadline.h>
#include <node/base/exit_signals.h>
#include <node/base/no_destructor.h>
#include <node/base/option_set.h>
#include <node/base/panic.h>
#include <node/base/process_exit.h>
#include <node/base/service_notify.h>
#include <node/base/thread_dump.h>
#include <node/base/write_all.h>
#include <node/config/config.h>
#include <node/config/schema.h>

namespace node {
namespace {

// Memory that can't be had before the configuration is read (a tiny address-space
// limit: the set-up's first allocations fail, and the exception's own with them)
// ends the process with a line and status 1 rather than an abort. Main installs it
// first thing and puts the program's own handler back before it reads the
// configuration; nothing of the node's allocates before Main (its loggers and
// options are made on first use), so the program's own code before Main keeps its
// handler and its std::bad_alloc.
[[noreturn]] void NoMemoryAtSetUp() {
  constexpr std::string_view kText = "set-up: cannot allocate memory\n";
  // Bounded, so a stalled standard error can't keep the process from ending.
  const auto until = base::WriteWait::Clock::now() + std::chrono::seconds(1);
  static_cast<void>(base::WriteAll(STDERR_FILENO, kText, base::WriteWait::Until(until)));
  base::ExitProcess(1);
}

constinit const logger::ModuleLogger log("main");

// The node's option set and the values of its own options. Made by the first use,
// which may come from another file's initialisers declaring options of their own
// before this file's have run: a namespace-scope value here would be initialised
// after them, and lose what they stored.
struct NodeOptions {
  base::OptionSet set;
  std::string flagConfigFile;
  bool flagVersion = false;
  bool flagHelp = false;
};

NodeOptions& Node() {
  static base::NoDestructor<NodeOptions> node;
  // Declared by the first call; later calls find them in place.
  [[maybe_unused]] static const bool declared = [] {
    node->set.String(&node->flagConfigFile, "c", "etc/config.yml", "path to config file");
    node->set.Bool(&node->flagVersion, "v", false, "show version and exit");
    node->set.Bool(&node->flagHelp, "h", false, "show help and exit");
    return true;
  }();
  return *node;
}
base::OptionSet& Options() { return Node().set; }

// Set once the command line is parsed: options declared later would never be read.
constinit bool optionsParsed = false;

base::OptionSet& OptionsToDeclare(std::string_view name) {
  if (optionsParsed) {
    base::Panic("option -" + std::string(name) + " declared after the options were parsed");
  }
  return Options();
}

// From the exit signal the process ends within this much of the shutdown deadline
// (and a second for the report), whatever standard error does: a main thread or
// watchdog blocked writing to a stalled output can't hold it up longer. Ending
// there gives status 2.
constexpr auto kShutdownGrace = std::chrono::seconds(3);
constexpr std::string_view kShutdownTimeout = "shutdown timeout\n";
// The bound above, dormant until the first exit signal's handler starts it.
constinit base::ExitDeadline shutdownBound;

// Writes one answer (-v, -h). An answer that can't be written is a failure, status
// 1 like the node's other failures; for standard output it is reported on standard
// error. A full non-blocking pipe is waited on.
void Answer(int fd, std::string_view text) {
  const int err = base::WriteAll(fd, text);
  if (err == 0) return;
  if (fd == STDOUT_FILENO) {
    static_cast<void>(
        base::WriteAll(STDERR_FILENO, "write /dev/stdout: " + base::ErrnoText(err) + "\n"));
  }
  base::ExitProcess(1);
}

// Main runs the process's whole life, once: a second call, from any thread, is a
// programming error.
void RefuseSecondCall() {
  static std::atomic<bool> called{false};
  if (called.exchange(true)) {
    base::Panic("node::Main called a second time: it runs the process's whole life, once");
  }
}

}  // namespace

namespace detail {

void DeclareOption(std::string* target, std::string_view name, const std::string& default_value,
                   std::string_view usage) {
  // The parser keeps a view of the default: it lives in the Option.
  OptionsToDeclare(name).String(target, name, default_value, usage);
}
void DeclareOption(bool* target, std::string_view name, bool default_value,
                   std::string_view usage) {
  OptionsToDeclare(name).Bool(target, name, default_value, usage);
}
void DeclareOption(std::int64_t* target, std::string_view name, std::int64_t default_value,
                   std::string_view usage) {
  OptionsToDeclare(name).Int(target, name, default_value, usage);
}
void DeclareOption(std::uint64_t* target, std::string_view name, std::uint64_t default_value,
                   std::string_view usage) {
  OptionsToDeclare(name).Uint(target, name, default_value, usage);
}
void DeclareOption(double* target, std::string_view name, double default_value,
                   std::string_view usage) {
  OptionsToDeclare(name).Float(target, name, default_value, usage);
}
void DeclareOption(std::chrono::nanoseconds* target, std::string_view name,
                   std::chrono::nanoseconds default_value, std::string_view usage) {
  OptionsToDeclare(name).Duration(target, name, default_value, usage);
}

}  // namespace detail

std::string_view ConfigFile() { return Node().flagConfigFile; }

int Main(int argc, char** argv, std::vector<app::Component*> components) {
  const std::new_handler programs = std::set_new_handler(NoMemoryAtSetUp);
  RefuseSecondCall();
  // The node's logger is made now, under the set-up's handler, so that the fatal
  // entries below need no memory of their own for it.
  static_cast<void>(*log);
  // An output that reaches the file-size limit is a failed write (EFBIG), like a
  // full disk, not an end by SIGXFSZ's default action, which dumps core. Likewise an
  // output whose reader has gone is a failed write (EPIPE): the entry is lost and
  // the node goes on, and a fatal entry still ends it with status 1, instead of
  // SIGPIPE ending it at once with no component closed.
  base::IgnoreOutputSignals();
  // The swarm key is in memory from the configuration on: no core dump writes it to
  // disk, whatever the core limit (a service manager's LimitCORE=0 covers only its
  // own units).
  base::KeepOutOfCoreDumps();
  // The close watchdog's dump signal, sent by another process before any dump, is
  // ignored like every dump signal the node did not send itself.
  base::InstallThreadDumpHandler();
  optionsParsed = true;
  Options().ParseOrExit(argc, argv);
  const NodeOptions& flags = Node();
  if (flags.flagVersion) {
    Answer(STDOUT_FILENO, app::VersionDescription() + "\n");
    base::ExitProcess(0);
  }
  if (flags.flagHelp) {
    Answer(STDERR_FILENO, Options().Summary());
    base::ExitProcess(0);
  }

  app::App container;
  const base::Context startCtx = base::Context::Background();

  if (std::get_new_handler() == NoMemoryAtSetUp) std::set_new_handler(programs);
  auto [cfg, err] = config::NewFromFile(flags.flagConfigFile);
  if (err) log->Fatal("can't open config file", {logger::Err(err)});
  // After the configuration is read, so that a configuration on a standard stream
  // (-c /dev/stdin) is read from the descriptor the node was started with, and one
  // it was started without is nothing to read; before any component opens a file
  // or socket that would take the number.
  base::FillStandardDescriptors();
  config::detail::SetLoaded(*cfg);
  container.Register(*cfg);
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (components[i] == nullptr) base::Panic("component " + std::to_string(i) + " is null");
    if (const std::string name = components[i]->Name(); name == cfg->Name()) {
      base::Panic("component '" + name + "' already registered: '" + name +
                  "' is the node's configuration, which Main registers first; give the "
                  "component another name");
    }
    container.Register(*components[i]);
  }

  // What the service manager shows as the node's status once it is ready: a failed
  // start with its error (the same text as the log's, which holds no secret).
  std::string state = "running";
  if (base::Error startErr = container.Start(startCtx)) {
    log->Error("can't start app", {logger::Err(startErr)});
    state = "can't start app: " + startErr.Message();
  }
  // Caught from just before the started entry is written rather than just after it,
  // so a signal sent as soon as the line is read (a supervisor waiting for it) never
  // meets its default action in the moment between the write and the handling.
  // The shutdown's bound runs from the signal's arrival, started by its handler:
  // a main thread still blocked writing the started entry (a stalled standard
  // error) never gets to the wait, and the caught signal would end nothing.
  // Armed before anything is written, and never disarmed: the process ends first.
  shutdownBound =
      base::ExitDeadline::ArmDormant(app::kCloseTimeout + kShutdownGrace, kShutdownTimeout);
  base::InstallExitSignals([] { shutdownBound.Start(); });
  log->Info("app started", {logger::String("version", app::GitSummary)});
  // Ready once the exit signals are caught, so that a stop right after it is an
  // orderly shutdown. Nothing is sent without a service manager.
  static_cast<void>(base::ReportServiceState("READY=1", state));

  const int sig = base::WaitExitSignal();
  static_cast<void>(base::ReportServiceState(
      "STOPPING=1", std::string("stopping (signal: ") + base::SignalText(sig) + ")"));
  log->Info("received exit signal, stop app", {logger::String("signal", base::SignalText(sig))});
  auto [closeCtx, cancel] =
      base::WithDeadline(startCtx, base::Context::Clock::now() + app::kCloseTimeout);
  if (base::Error closeErr = container.Close(closeCtx)) {
    log->Fatal("close error", {logger::Err(closeErr)});
  }
  cancel();
  base::ExitProcess(0);
}

}  // namespace node
