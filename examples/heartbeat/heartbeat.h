// The heartbeat example's component: a thread that logs "heartbeat" once per
// interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <node/app/app.h>
#include <node/app/component.h>
#include <node/base/context.h>
#include <node/base/error.h>
#include <node/config/settings.h>

namespace heartbeat {

// The heartbeat's own section of the configuration file:
//
//   heartbeat:
//     interval: 1m30s
struct Settings {
  std::chrono::nanoseconds Interval = std::chrono::seconds(3);
};
// The section's declaration; read at Init.
extern const node::config::Settings<Settings> settings;

// A runnable component that logs "heartbeat" on its own thread once per interval.
//
// Init finds the configuration with MustComponent("config") and takes the interval
// from it, or from `override` when that is not zero (an option's value, read then);
// an interval that is not positive fails Init. Run starts the thread;
// Close stops it and joins it. The thread ends at its next wake-up once Close has
// raised the stop flag (at once: Close wakes it) or the context given to Run is
// done. Close is safe without Init or Run and safe to call twice, as the container
// requires: after a failed start it closes every runnable component again.
class Heartbeat : public node::app::ComponentRunnable {
 public:
  explicit Heartbeat(const std::chrono::nanoseconds& override) : override_(override) {}
  ~Heartbeat() override;

  std::string Name() const override { return "heartbeat"; }
  node::base::Error Init(node::base::Context ctx, node::app::App& app) override;
  node::base::Error Run(node::base::Context ctx) override;
  node::base::Error Close(node::base::Context ctx) override;

 private:
  void Loop(node::base::Context ctx);

  const std::chrono::nanoseconds& override_;
  std::chrono::nanoseconds interval_{};
  std::size_t listenAddrs_ = 0;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace heartbeat
