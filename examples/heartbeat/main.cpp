// heartbeat: a node with one component of its own. It starts like the node does:
// an App, the configuration registered first as "config", then its own components;
// Start, "app started", a wait for SIGINT, SIGTERM or SIGQUIT, and Close under a
// 60-second deadline.
//
//   heartbeat [-c path] [-i milliseconds]
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <node/app/app.h>
#include <node/app/build_info.h>
#include <node/app/logger/field.h>
#include <node/app/logger/log.h>
#include <node/base/context.h>
#include <node/config/config.h>
#include "heartbeat.h"

namespace {

const node::logger::Logger log = node::logger::NewNamed("main");

struct Options {
  std::string configFile = "etc/config.yml";
  std::chrono::milliseconds interval{3000};
};

[[noreturn]] void Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [-c path] [-i milliseconds]\n", program);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage(argv[0]);
    const std::string_view value = argv[++i];
    if (arg == "-c") {
      options.configFile = value;
    } else if (arg == "-i") {
      long ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || end != value.data() + value.size() || ms <= 0) Usage(argv[0]);
      options.interval = std::chrono::milliseconds(ms);
    } else {
      Usage(argv[0]);
    }
  }
  return options;
}

const char* SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
  }
  return "unknown signal";
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);

  // Blocked before any thread exists, so every thread inherits the mask and the exit
  // signals wait for sigwait below, even one that arrives during start-up.
  sigset_t exitSignals;
  sigemptyset(&exitSignals);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&exitSignals, sig);
  pthread_sigmask(SIG_BLOCK, &exitSignals, nullptr);

  // Components are created and kept by their owner, and outlive the container.
  heartbeat::Heartbeat beat(options.interval);
  node::app::App container;
  const node::base::Context startCtx = node::base::Context::Background();

  auto [cfg, err] = node::config::NewFromFile(options.configFile);
  if (err) log.Fatal("can't open config file", {node::logger::Err(err)});
  container.Register(*cfg).Register(beat);

  if (node::base::Error startErr = container.Start(startCtx)) {
    log.Error("can't start app", {node::logger::Err(startErr)});
  }
  log.Info("app started", {node::logger::String("version", node::app::GitSummary)});

  int sig = 0;
  sigwait(&exitSignals, &sig);
  log.Info("received exit signal, stop app", {node::logger::String("signal", SignalText(sig))});
  auto [closeCtx, cancel] = node::base::WithDeadline(
      startCtx, node::base::Context::Clock::now() + std::chrono::seconds(60));
  if (node::base::Error closeErr = container.Close(closeCtx)) {
    log.Fatal("close error", {node::logger::Err(closeErr)});
  }
  cancel();
  return 0;
}
