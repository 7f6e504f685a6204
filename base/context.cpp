/*
 * Keeps each context as a node that owns its parent, so a chain of ancestors lives as long as any
 * descendant. Deadlines are settled on derivation, while cancellation is looked up: a cancel marks
 * one node, and descendants find it by walking upwards in Done. WaitFor and Wait are loops around
 * that check.
 */
#include <node/base/context.h>

#include <condition_variable>
#include <mutex>

namespace node::base {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // the earliest along the chain
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;

  // Holds one node's mutex at a time, so walks and cancels along a chain can't deadlock.
  bool CancelledChain() const {
    for (const State* s = this; s != nullptr; s = s->parent.get()) {
      std::lock_guard lock(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::Done() const {
  if (state_->deadline && Clock::now() >= *state_->deadline) return true;
  return state_->CancelledChain();
}

bool Context::WaitFor(Clock::duration timeout) const {
  // Parents signal only their own condition variable, so waiting polls the chain
  // in short slices; a cancel of this very context wakes the wait at once.
  const auto until = Clock::now() + timeout;
  const auto slice = std::chrono::milliseconds(10);
  while (!Done()) {
    auto now = Clock::now();
    if (now >= until) return false;
    // With a 25 ms timeout and no deadline, the wakes fall at about 10, 20 and 25 ms.
    auto wake = std::min(until, now + slice);
    if (state_->deadline) wake = std::min(wake, *state_->deadline);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, wake, [&] { return state_->cancelled; });
  }
  return true;
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

namespace {

// `State` is the context's own, which only its members and friends may name.
template <class State>
std::pair<Context, CancelFunc> Derive(const std::shared_ptr<State>& parent,
                                      std::optional<Context::Clock::time_point> deadline,
                                      auto make) {
  auto state = std::make_shared<State>();
  state->parent = parent;
  state->deadline = parent->deadline;
  // A child can only shorten the inherited deadline: a later one is dropped, which lets Done check
  // a single value.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  // The weak pointer keeps the cancel function from prolonging the state's life; once the state is
  // gone, calling it does nothing.
  CancelFunc cancel = [weak = std::weak_ptr<State>(state)] {
    if (auto s = weak.lock()) {
      {
        // Setting the flag under the mutex keeps a waiter from missing the notification between
        // its check and its sleep.
        std::lock_guard lock(s->mu);
        s->cancelled = true;
      }
      s->cv.notify_all();
    }
  };
  return {make(std::move(state)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent.state_, std::nullopt, [](auto s) { return Context(std::move(s)); });
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  return Derive(parent.state_, deadline, [](auto s) { return Context(std::move(s)); });
}

}  // namespace node::base
