// The heartbeat component in a container of its own, its log read back with
// node::testing::StderrCapture.
#include "heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <node/app/app.h>
#include <node/base/context.h>
#include <node/config/config.h>
#include <node/testing/stderr_capture.h>

namespace heartbeat {
namespace {

using namespace std::chrono_literals;

// Runs the component through a whole container life: start, at least two beats, and two closes.
// The log must then show one start, one stop and a single second beat.
TEST(Heartbeat, BeatsUntilClosedAndClosesTwiceQuietly) {
  auto [cfg, err] = node::config::NewFromText(
      "grpcServer:\n  listenAddrs: [a:1, b:2, c:3]\nheartbeat:\n  interval: 10ms\n");
  ASSERT_FALSE(err) << err.Message();
  // A named variable, because Heartbeat keeps a reference to the override and reads it in Init.
  // Zero selects the file's 10ms.
  const std::chrono::nanoseconds no_override{0};
  Heartbeat beat(no_override);
  node::app::App app;
  app.Register(*cfg).Register(beat);

  node::testing::StderrCapture log;
  ASSERT_FALSE(app.Start(node::base::Context::Background()));
  // Polls for the second beat instead of sleeping a fixed time, giving up after 500 waits of 10
  // ms, about 5 s.
  for (int i = 0; i < 500 && log.Lines("\theartbeat\t{\"count\": \"2\"").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(app.Close(node::base::Context::Background()));
  // The thread is already joined, so this must succeed without logging a second "heartbeat
  // stopped".
  ASSERT_FALSE(app.Close(node::base::Context::Background()));

  // The closing quote after 2 keeps counts such as 20 from matching.
  const auto second = log.Lines("\theartbeat\t{\"count\": \"2\"");
  ASSERT_EQ(second.size(), 1u) << log.Text();
  EXPECT_NE(second[0].find("\"listenAddrs\": \"3\""), std::string::npos) << second[0];
  EXPECT_EQ(log.Lines("\theartbeat started\t{\"interval\": \"10ms\"}").size(), 1u) << log.Text();
  EXPECT_EQ(log.Lines("\theartbeat stopped").size(), 1u) << log.Text();
}

// The thread was never started, so Close returns before it logs or joins.
TEST(Heartbeat, CloseWithoutRunDoesNothing) {
  const std::chrono::nanoseconds override = 10ms;
  Heartbeat beat(override);
  node::testing::StderrCapture log;
  EXPECT_FALSE(beat.Close(node::base::Context::Background()));
  EXPECT_EQ(log.Text(), "");
}

// The interval: the option's when given, else the file's, else 3 s; a file's value
// of the wrong shape fails the load with the node's text.
TEST(Heartbeat, IntervalComesFromTheOptionThenTheFile) {
  // For example, 1m30s is 90 s and is logged as 90000ms, while an override of 250ms wins over it.
  // The value -1s loads, but Init rejects it.
  struct Case {
    const char* yaml;
    std::chrono::nanoseconds override;
    const char* started;  // the "heartbeat started" entry's interval, or Init's error
  } cases[] = {
      {"heartbeat: {interval: 1m30s}\n", 0ns, "90000ms"},
      {"heartbeat: {interval: 1m30s}\n", 250ms, "250ms"},
      {"", 0ns, "3000ms"},
      {"heartbeat: {interval: -1s}\n", 0ns, "the interval must be positive"},
  };
  for (const Case& c : cases) {
    auto [cfg, err] = node::config::NewFromText(c.yaml);
    ASSERT_FALSE(err) << err.Message();
    Heartbeat beat(c.override);
    node::app::App app;
    app.Register(*cfg).Register(beat);
    node::testing::StderrCapture log;
    const node::base::Error started = app.Start(node::base::Context::Background());
    // Closed before the checks, whether or not the start succeeded, so the thread has ended when
    // the log is read.
    static_cast<void>(app.Close(node::base::Context::Background()));
    if (started) {
      EXPECT_NE(started.Message().find(c.started), std::string::npos) << started.Message();
    } else {
      EXPECT_EQ(log.Lines(std::string("\theartbeat started\t{\"interval\": \"") + c.started).size(),
                1u)
          << c.yaml << log.Text();
    }
  }
  // A bare 3 has no unit, so the load itself fails and no component is needed.
  EXPECT_EQ(node::config::NewFromText("heartbeat: {interval: 3}\n").second.Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `3` into duration");
}

}  // namespace
}  // namespace heartbeat
