#include <node/app/app.h>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <node/app/build_info.h>
#include <node/app/logger/log.h>
#include <node/app/watchdog.h>
#include <node/base/panic.h>

namespace node::app {

namespace {

// The container's logger.
constinit const logger::ModuleLogger log("app");

// The component operations this thread is inside, innermost first. Start and Close
// hold the container's lock shared while they run, so a Register or SetDeviceState
// (which take it exclusively) from one of them would wait for ever: it is refused.
struct Operation {
  const App* app;
  const Component* component;
  const char* name;
  const Operation* outer;
};
thread_local const Operation* inside = nullptr;

// Marks the calling thread as inside `name` of `component` for its lifetime.
class Inside {
 public:
  Inside(const App* app, const Component* component, const char* name)
      : operation_{app, component, name, inside} {
    inside = &operation_;
  }
  ~Inside() { inside = operation_.outer; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  Operation operation_;
};

ComponentRunnable* Runnable(Component* component) {
  return dynamic_cast<ComponentRunnable*>(component);
}

// Calls a component's operation. An exception that escapes it is the operation's
// failure, so that the rollback and the close sequence treat it like a returned
// error instead of being skipped by the unwinding. A thread's forced unwinding
// (cancellation) is not an error and goes on.
template <class Call>
base::Error ExceptionAsError(const App* app, const Component* component, const char* name,
                             Call&& call) {
  Inside mark(app, component, name);
  try {
    return call();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return base::Error(e.what());
  } catch (...) {
    return base::Error("unknown exception");
  }
}

// The failure of a component's Name that threw `what`: a programming error (a name
// is a plain value to give), so the unrecoverable failure, naming the component's
// type since it has no name to give.
[[noreturn]] void NameThrew(const Component& component, std::string_view what) {
  const char* type = typeid(component).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(type, nullptr, nullptr, &status);
  std::string message = "exception from Name of component ";
  message += status == 0 && demangled != nullptr ? demangled : type;
  std::free(demangled);
  message += ": ";
  message += what;
  base::Panic(message);
}

// A component's Name; an exception from it is not let escape through the container.
std::string NameOf(const Component& component) {
  try {
    return component.Name();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    NameThrew(component, e.what());
  } catch (...) {
    NameThrew(component, "unknown exception");
  }
}

// Panics when the calling thread is inside an operation of `app`'s components.
void RefuseFromOperation(const App* app, const char* call) {
  for (const Operation* op = inside; op != nullptr; op = op->outer) {
    if (op->app != app) continue;
    base::Panic(std::string("App::") + call + " called from " + op->name + " of component '" +
                NameOf(*op->component) +
                "': the container's lock is held for that operation, so the call would wait "
                "for ever; register components and set the device state before Start or "
                "after Close");
  }
}

}  // namespace

std::int64_t WholeMilliseconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

App::App() { static_cast<void>(*log); }

App& App::Register(app::Component& component) {
  RefuseFromOperation(this, "Register");
  std::unique_lock lock(mu);
  for (app::Component* registered : components) {
    const std::string name = NameOf(component);
    if (name == NameOf(*registered)) {
      base::Panic("component '" + name + "' already registered");
    }
  }
  components.push_back(&component);
  return *this;
}

base::Error App::Start(base::Context ctx) {
  std::shared_lock lock(mu);
  {
    std::lock_guard stat(statMu);
    startStat.SpentMsPerComp = {};
  }

  for (std::size_t i = 0; i < components.size(); ++i) {
    if (base::Error err = ExceptionAsError(this, components[i], "Init",
                                           [&] { return components[i]->Init(ctx, *this); })) {
      closeServices(i, ctx);
      return base::Error("can't init service '" + NameOf(*components[i]) + "': " + err.Message());
    }
  }

  for (std::size_t i = 0; i < components.size(); ++i) {
    ComponentRunnable* runnable = Runnable(components[i]);
    if (runnable == nullptr) continue;
    const auto begin = std::chrono::steady_clock::now();
    if (base::Error err =
            ExceptionAsError(this, runnable, "Run", [&] { return runnable->Run(ctx); })) {
      closeServices(i, ctx);
      return base::Error("can't run service '" + NameOf(*components[i]) + "': " + err.Message());
    }
    const std::int64_t spent = WholeMilliseconds(std::chrono::steady_clock::now() - begin);
    std::lock_guard stat(statMu);
    startStat.SpentMsTotal += spent;
    startStat.SpentMsPerComp[NameOf(*components[i])] = spent;
  }

  log->Debug("all components started");
  return {};
}

void App::closeServices(std::size_t from, const base::Context& ctx) {
  for (std::size_t j = from + 1; j-- > 0;) {
    ComponentRunnable* runnable = Runnable(components[j]);
    if (runnable == nullptr) continue;
    if (base::Error err =
            ExceptionAsError(this, runnable, "Close", [&] { return runnable->Close(ctx); })) {
      log->Info("close error",
                {logger::String("component", NameOf(*components[j])), logger::Err(err)});
    }
  }
}

base::Error App::Close(base::Context ctx) { return Close(std::move(ctx), kCloseTimeout); }

base::Error App::Close(base::Context ctx, std::chrono::nanoseconds watchdogTimeout) {
  log->Debug("close components...");
  std::shared_lock lock(mu);
  auto dog = Watchdog::Arm(watchdogTimeout);

  std::vector<base::Error> errs;
  for (std::size_t j = components.size(); j-- > 0;) {
    ComponentRunnable* runnable = Runnable(components[j]);
    if (runnable == nullptr) continue;
    if (base::Error err =
            ExceptionAsError(this, runnable, "Close", [&] { return runnable->Close(ctx); })) {
      errs.push_back(
          base::Error("Component '" + NameOf(*components[j]) + "' close error: " + err.Message()));
    }
  }
  dog.Release();

  if (base::Error err = base::Join(errs)) return err;
  log->Debug("all components have been closed");
  return {};
}

std::string App::Name() const { return app::name; }

std::string App::VersionDescription() const { return app::VersionDescription(); }

std::string App::Version() const { return GitSummary; }

app::Component* App::Component(std::string_view name) const {
  // Start and Close hold the lock shared while a component looks another up from its
  // Init, Run or Close. The lock is a POSIX reader/writer lock here, which lets a thread
  // take again a read lock it holds, and by default does so even with a writer waiting.
  std::shared_lock lock(mu);
  for (app::Component* component : components) {
    if (NameOf(*component) == name) return component;
  }
  return nullptr;
}

app::Component& App::MustComponent(std::string_view name) const {
  app::Component* component = Component(name);
  if (component == nullptr) {
    base::Panic("component '" + std::string(name) + "' not registered");
  }
  return *component;
}

std::vector<std::string> App::ComponentNames() const {
  std::shared_lock lock(mu);
  std::vector<std::string> names;
  names.reserve(components.size());
  for (const app::Component* component : components) names.push_back(NameOf(*component));
  return names;
}

app::StartStat App::StartStat() const {
  // Start writes the timings while holding `mu` shared, as a reader would: the
  // timings have a lock of their own, so a reader on another thread never meets a
  // half-written map.
  std::lock_guard stat(statMu);
  return startStat;
}

void App::SetDeviceState(std::int64_t state) {
  RefuseFromOperation(this, "SetDeviceState");
  std::unique_lock lock(mu);
  deviceState = state;
}

std::string VersionDescription() {
  std::string text = "build on ";
  text += BuildDate;
  text += " from ";
  text += GitBranch;
  text += " at #";
  text += GitCommit;
  text += "(";
  text += GitState;
  text += ")";
  return text;
}

}  // namespace node::app
