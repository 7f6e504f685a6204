// The node's lifecycle: options, start-up, the wait for an exit signal, shutdown.
// The node's own entries are logged from here, so they carry this file's location.
#include <node/main.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <node/app/app.h>
#include <node/app/build_info.h>
#include <node/app/logger/log.h>
#include <node/base/context.h>
#include <node/base/option_set.h>
#include <node/base/panic.h>
#include <node/config/config.h>
#include "signals.h"

namespace node {
namespace {

const logger::Logger log = logger::NewNamed("main");

std::string flagConfigFile;
bool flagVersion = false;
bool flagHelp = false;

const base::OptionSet& Options() {
  static const base::OptionSet* const options = [] {
    auto* set = new base::OptionSet;
    set->String(&flagConfigFile, "c", "etc/config.yml", "path to config file");
    set->Bool(&flagVersion, "v", false, "show version and exit");
    set->Bool(&flagHelp, "h", false, "show help and exit");
    return set;
  }();
  return *options;
}
// The options are declared at set-up, before the entry runs.
[[maybe_unused]] const base::OptionSet& kDeclared = Options();

constexpr auto kShutdownDeadline = std::chrono::seconds(60);

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Ends the process at once: threads a component may still run don't hold it up,
// and nothing is torn down under them. What a component left in stdio's buffers is
// written first; the node itself writes standard output only with write(2).
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

int Main(int argc, char** argv, std::vector<app::Component*> components) {
  Options().ParseOrExit(argc, argv);
  if (flagVersion) {
    WriteAll(STDOUT_FILENO, app::VersionDescription() + "\n");
    Exit(0);
  }
  if (flagHelp) {
    WriteAll(STDERR_FILENO, Options().Summary());
    Exit(0);
  }

  app::App container;
  const base::Context startCtx = base::Context::Background();

  auto [cfg, err] = config::NewFromFile(flagConfigFile);
  if (err) log.Fatal("can't open config file", {logger::Err(err)});
  container.Register(*cfg);
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (components[i] == nullptr) base::Panic("component " + std::to_string(i) + " is null");
    container.Register(*components[i]);
  }

  if (base::Error startErr = container.Start(startCtx)) {
    log.Error("can't start app", {logger::Err(startErr)});
  }
  log.Info("app started", {logger::String("version", app::GitSummary)});
  cmd::InstallExitSignals();

  const int sig = cmd::WaitExitSignal();
  log.Info("received exit signal, stop app", {logger::String("signal", cmd::SignalText(sig))});
  auto [closeCtx, cancel] =
      base::WithDeadline(startCtx, base::Context::Clock::now() + kShutdownDeadline);
  if (base::Error closeErr = container.Close(closeCtx)) {
    log.Fatal("close error", {logger::Err(closeErr)});
  }
  cancel();
  Exit(0);
}

}  // namespace node
