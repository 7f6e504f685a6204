// The heartbeat example's component: a thread that logs "heartbeat" once per
// interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <node/app/app.h>
#include <node/app/component.h>
#include <node/base/context.h>
#include <node/base/error.h>

namespace heartbeat {

// The interval in `text`, a positive number of milliseconds; 3000 when `text` is null;
// nothing when it is not such a number.
std::optional<std::chrono::milliseconds> ParseInterval(const char* text);

// A runnable component that logs "heartbeat" on its own thread once per interval.
//
// Init finds the configuration with MustComponent("config"); Run starts the thread;
// Close stops it and joins it. The thread ends at its next wake-up once Close has
// raised the stop flag (at once: Close wakes it) or the context given to Run is
// done. Close is safe without Init or Run and safe to call twice, as the container
// requires: after a failed start it closes every runnable component again.
class Heartbeat : public node::app::ComponentRunnable {
 public:
  explicit Heartbeat(std::chrono::milliseconds interval) : interval_(interval) {}
  ~Heartbeat() override;

  std::string Name() const override { return "heartbeat"; }
  node::base::Error Init(node::base::Context ctx, node::app::App& app) override;
  node::base::Error Run(node::base::Context ctx) override;
  node::base::Error Close(node::base::Context ctx) override;

 private:
  void Loop(node::base::Context ctx);

  const std::chrono::milliseconds interval_;
  std::size_t listenAddrs_ = 0;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace heartbeat
