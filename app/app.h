// The component container: App keeps the registered components in order, starts
// them (rolling back a failed start), closes them and records their run times.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <node/app/component.h>
#include <node/base/context.h>
#include <node/base/error.h>

namespace node::app {

// Run timings recorded by Start.
struct StartStat {
  // Whole milliseconds each runnable component's successful Run took in the last Start.
  std::map<std::string, std::int64_t> SpentMsPerComp;
  // Sum of every value ever recorded; never reset.
  std::int64_t SpentMsTotal = 0;
};

// The component container: runs Init, Run and Close of its components in a fixed
// order, rolls back a failed start, joins close failures and records run timings.
// It keeps no record of what it started: Close visits every runnable component.
// Whether a component is runnable is decided at each use, never cached.
class App {
 public:
  // Makes the container's logger ("app"), if no container did, so that Start and
  // Close need no memory for it.
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Appends `component` (held by reference, never destroyed) and returns this container.
  // A name already registered is an unrecoverable failure
  // "component '<name>' already registered". Takes the lock exclusively, which Start
  // and Close hold shared while a component's Init, Run or Close runs: a call from
  // one of those on this container's thread is an unrecoverable failure naming the
  // operation and the component, not a wait for ever. (A call from another thread
  // that the operation waits for is not detected, and hangs.)
  App& Register(app::Component& component);

  // Init on every component in registration order, then Run on every runnable one,
  // all on the calling thread. On the first failure closes the components from the
  // failing one down to the first and returns "can't init service '<name>': <err>" or
  // "can't run service '<name>': <err>". Takes the lock shared.
  //
  // An exception escaping a component's Init, Run or Close is that operation's
  // failure, its text the exception's what() ("unknown exception" for one not derived
  // from std::exception): it is rolled back, logged and joined like a returned error.
  base::Error Start(base::Context ctx);

  // Close on every runnable component from the last registered to the first, under
  // the close watchdog; returns the failures "Component '<name>' close error: <err>"
  // joined by "\n", last registered first. Takes the lock shared.
  base::Error Close(base::Context ctx);
  // Close with a watchdog of `watchdogTimeout` instead of kCloseTimeout (for tests).
  base::Error Close(base::Context ctx, std::chrono::nanoseconds watchdogTimeout);

  // The application name; empty in this build.
  [[nodiscard]] std::string Name() const;
  // The build description line (see VersionDescription below).
  [[nodiscard]] std::string VersionDescription() const;
  // The build's one-word version summary (GitSummary).
  [[nodiscard]] std::string Version() const;

  // Lookups take the lock shared, so a component may use them from its Init, Run or Close.
  // The registered component named `name`, or nullptr.
  [[nodiscard]] app::Component* Component(std::string_view name) const;
  // The registered component named `name`; an unrecoverable failure
  // "component '<name>' not registered" when absent.
  app::Component& MustComponent(std::string_view name) const;
  // The registered components' names in registration order.
  [[nodiscard]] std::vector<std::string> ComponentNames() const;
  // A copy of the run timings, safe from any thread at any time, also while Start
  // runs. Takes only the timings' own lock, never the container's.
  [[nodiscard]] app::StartStat StartStat() const;
  // Sets the device state, which nothing in the container reads. Takes the lock
  // exclusively, so like Register it is refused from a component's operation.
  void SetDeviceState(std::int64_t state);

 private:
  void closeServices(std::size_t from, const base::Context& ctx);

  std::vector<app::Component*> components;
  mutable std::shared_mutex mu;
  mutable std::mutex statMu;  // guards startStat
  app::StartStat startStat;
  std::int64_t deviceState = 0;
};

// "build on <BuildDate> from <GitBranch> at #<GitCommit>(<GitState>)".
[[nodiscard]] std::string VersionDescription();

// `elapsed` in whole milliseconds, the fraction dropped: 1.999 ms is 1, 0.9 ms is 0.
// Start records each Run's time this way.
[[nodiscard]] std::int64_t WholeMilliseconds(std::chrono::nanoseconds elapsed);

}  // namespace node::app
