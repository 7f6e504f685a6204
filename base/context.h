// Context: a cancellation token with an optional deadline, handed to every
// component operation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <node/base/build_mode.h>

namespace node::base {

// A cancellation token with an optional deadline, passed by value to every component
// operation. Copies share one state. A context is done once it, or any context it
// was derived from, is cancelled or its deadline has passed.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  [[nodiscard]] static Context Background();

  // The earliest deadline of this context and its ancestors, if any.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;
  // True once cancelled or past the deadline.
  [[nodiscard]] bool Done() const;
  // Waits until the context is done or `timeout` has passed; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // Waits until the context is done. A background context never is: don't.
  void Wait() const;

 private:
  struct State;  // shared by the copies of a context, linked to its parent's
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  std::shared_ptr<State> state_;
};

// A cancel function: idempotent, callable from any thread.
using CancelFunc = std::function<void()>;

// A child of `parent` that is done when `cancel` is called or the parent is done.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child of `parent` that is also done at `deadline`.
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                          Context::Clock::time_point deadline);

}  // namespace node::base
