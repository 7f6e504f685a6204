#include "heartbeat.h"

#include <string>
#include <string_view>
// These three declare ::log. The module's logger below stays usable beside them
// because it is declared inside this module's own namespace, not in an anonymous
// namespace at global scope, where a bare `log` would be ambiguous with ::log.
#include <cmath>
#include <complex>
#include <random>

#include <node/app/logger/field.h>
#include <node/app/logger/log.h>
#include <node/config/config.h>

namespace heartbeat {
namespace {

// Every module derives its own named logger from the base logger, once.
constinit const node::logger::ModuleLogger log("heartbeat");

}  // namespace

// Declared at set-up, before node::Main reads the file.
const node::config::Settings<Settings> settings(
    "heartbeat",
    node::config::Keys<Settings>("heartbeat.Settings").Key("interval", &Settings::Interval));

// Stops the thread if it still runs; there is nobody to report a failure to here.
Heartbeat::~Heartbeat() { static_cast<void>(Close(node::base::Context::Background())); }

node::base::Error Heartbeat::Init(node::base::Context, node::app::App& app) {
  // The configuration is registered before any other component and initialised
  // first, so it is there to read. MustComponent ends the process if it is not.
  const auto& cfg = dynamic_cast<const node::config::Config&>(app.MustComponent("config"));
  listenAddrs_ = cfg.GrpcServer.ListenAddrs.size();
  interval_ = override_.count() != 0 ? override_ : settings.Get(cfg).Interval;
  if (interval_.count() <= 0) return node::base::Error("the interval must be positive");
  return {};
}

node::base::Error Heartbeat::Run(node::base::Context ctx) {
  if (thread_.joinable()) return node::base::Error("already running");
  {
    std::lock_guard lock(mu_);
    stop_ = false;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count();
  log->Info("heartbeat started", {node::logger::String("interval", std::to_string(ms) + "ms")});
  thread_ = std::thread([this, ctx] { Loop(ctx); });
  return {};
}

node::base::Error Heartbeat::Close(node::base::Context) {
  // Nothing to do when Run never started the thread or an earlier Close joined it.
  if (!thread_.joinable()) return {};
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  log->Info("heartbeat stopped");
  return {};
}

void Heartbeat::Loop(node::base::Context ctx) {
  const std::string addrs = std::to_string(listenAddrs_);
  for (std::uint64_t count = 1;; ++count) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
    }
    if (ctx.Done()) return;
    log->Info("heartbeat", {node::logger::String("count", std::to_string(count)),
                            node::logger::String("listenAddrs", addrs)});
  }
}

}  // namespace heartbeat
