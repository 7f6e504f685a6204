// What the container runs: a Component has Init, a ComponentRunnable also Run and
// Close.
#pragma once

#include <string>

#include <node/base/context.h>
#include <node/base/error.h>

namespace node::app {

class App;

// Anything registered in an App. The container calls Init once per Start, on the
// thread that called Start, before any component runs. Components are created and
// kept by their creator; the container only refers to them.
//
// A component must never call App::Register from Init, Run or Close (nor from
// anything they wait for): the call in progress holds the container's lock shared
// and Register would wait for it for ever.
class Component {
 public:
  virtual ~Component() = default;

  // Prepares the component; `ctx` is the context given to Start, `app` the container.
  virtual base::Error Init(base::Context ctx, App& app) = 0;
  // The component's name, unique within one container. Asked afresh at each use.
  // It must not throw: an exception from it is a programming error, and the
  // container raises the unrecoverable failure (status 2) naming the exception.
  virtual std::string Name() const = 0;
};

// A component that also runs and is closed. Run is called after every Init has
// succeeded. Close is called by App::Close and by the rollback of a failed Start; it
// must accept being called without a successful Init or Run, and more than once.
class ComponentRunnable : public Component {
 public:
  virtual base::Error Run(base::Context ctx) = 0;
  virtual base::Error Close(base::Context ctx) = 0;
};

}  // namespace node::app
