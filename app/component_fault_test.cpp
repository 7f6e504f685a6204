// Components that break their contract in ways the container can't turn into an
// error: a Name that throws. Figures recorded (RecordProperty) for
// docs/RELIABILITY.md.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <node/app/app.h>
#include <node/app/component.h>

namespace node::app {
namespace {

// A runnable component whose Name throws once `throwing` is set, and whose Init
// and Close fail when asked to, so that the container needs its name there.
class ThrowingName : public ComponentRunnable {
 public:
  bool throwing = false;
  bool failInit = false;
  bool failClose = false;

  std::string Name() const override {
    if (throwing) throw std::runtime_error("no name today");
    return "throwing";
  }
  base::Error Init(base::Context, App&) override {
    return failInit ? base::Error("init failed") : base::Error();
  }
  base::Error Run(base::Context) override { return {}; }
  base::Error Close(base::Context) override {
    return failClose ? base::Error("close failed") : base::Error();
  }
};

class Plain : public Component {
 public:
  std::string Name() const override { return "plain"; }
  base::Error Init(base::Context, App&) override { return {}; }
};

// Wherever the container asks for the name (registering beside another component,
// naming a failed Init, recording a Run's time, naming a failed Close), the
// exception is a panic that names it: status 2, not an abort.
TEST(FaultComponents, NameThatThrowsIsAPanic) {
  struct Case {
    const char* where;
    bool throwBeforeRegister, failInit, failClose;
  } cases[] = {
      {"Register", true, false, false},
      {"failed Init", false, true, false},
      {"Run timing", false, false, false},
      {"failed Close", false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          Plain plain;
          ThrowingName component;
          component.failInit = c.failInit;
          component.failClose = c.failClose;
          App container;
          container.Register(plain);
          component.throwing = c.throwBeforeRegister;
          container.Register(component);
          component.throwing = true;
          static_cast<void>(container.Start(base::Context::Background()));
          static_cast<void>(container.Close(base::Context::Background()));
        },
        ::testing::ExitedWithCode(2),
        "panic: exception from Name of component node::app::\\(anonymous "
        "namespace\\)::ThrowingName: no name today\n")
        << c.where;
  }
  RecordProperty("runs", static_cast<int>(std::size(cases)));
}

}  // namespace
}  // namespace node::app
