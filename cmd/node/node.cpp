// The node executable: options, start-up, the wait for an exit signal, shutdown.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <node/app/app.h>
#include <node/app/build_info.h>
#include <node/app/logger/log.h>
#include <node/base/context.h>
#include <node/base/option_set.h>
#include <node/config/config.h>
#include "signals.h"

namespace node::cmd {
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
// and nothing is torn down under them.
[[noreturn]] void Exit(int status) { ::_exit(status); }

int Run(int argc, char** argv) {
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

  if (base::Error startErr = container.Start(startCtx)) {
    log.Error("can't start app", {logger::Err(startErr)});
  }
  log.Info("app started", {logger::String("version", app::GitSummary)});
  InstallExitSignals();

  const int sig = WaitExitSignal();
  log.Info("received exit signal, stop app", {logger::String("signal", SignalText(sig))});
  auto [closeCtx, cancel] =
      base::WithDeadline(startCtx, base::Context::Clock::now() + kShutdownDeadline);
  if (base::Error closeErr = container.Close(closeCtx)) {
    log.Fatal("close error", {logger::Err(closeErr)});
  }
  cancel();
  Exit(0);
}

}  // namespace
}  // namespace node::cmd

int main(int argc, char** argv) { return node::cmd::Run(argc, argv); }
