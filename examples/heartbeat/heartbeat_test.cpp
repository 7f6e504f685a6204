// The heartbeat component in a container of its own, its log read back with
// node::logger::StderrCapture.
#include "heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <node/app/app.h>
#include <node/app/logger/stderr_capture.h>
#include <node/base/context.h>
#include <node/config/config.h>

namespace heartbeat {
namespace {

using namespace std::chrono_literals;

TEST(Heartbeat, BeatsUntilClosedAndClosesTwiceQuietly) {
  auto [cfg, err] = node::config::NewFromText("grpcServer:\n  listenAddrs: [a:1, b:2, c:3]\n");
  ASSERT_FALSE(err) << err.Message();
  Heartbeat beat(10ms);
  node::app::App app;
  app.Register(*cfg).Register(beat);

  node::logger::StderrCapture log;
  ASSERT_FALSE(app.Start(node::base::Context::Background()));
  for (int i = 0; i < 500 && log.Lines("\theartbeat\t{\"count\": \"2\"").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(app.Close(node::base::Context::Background()));
  ASSERT_FALSE(app.Close(node::base::Context::Background()));

  const auto second = log.Lines("\theartbeat\t{\"count\": \"2\"");
  ASSERT_EQ(second.size(), 1u) << log.Text();
  EXPECT_NE(second[0].find("\"listenAddrs\": \"3\""), std::string::npos) << second[0];
  EXPECT_EQ(log.Lines("\theartbeat started\t{\"interval\": \"10ms\"}").size(), 1u) << log.Text();
  EXPECT_EQ(log.Lines("\theartbeat stopped").size(), 1u) << log.Text();
}

TEST(Heartbeat, CloseWithoutRunDoesNothing) {
  Heartbeat beat(10ms);
  node::logger::StderrCapture log;
  EXPECT_FALSE(beat.Close(node::base::Context::Background()));
  EXPECT_EQ(log.Text(), "");
}

TEST(ParseInterval, PositiveMillisecondsOnly) {
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {nullptr, 3000ms},     {"250", 250ms},       {"1", 1ms},
      {"0", std::nullopt},   {"-5", std::nullopt}, {"", std::nullopt},
      {"12x", std::nullopt}, {" 7", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInterval(c.text), c.want) << (c.text ? c.text : "null");
  }
}

}  // namespace
}  // namespace heartbeat
