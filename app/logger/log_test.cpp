#include <node/app/logger/log.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace node::logger {
namespace {

// Runs `f` with standard error sent to a temporary file and returns what it wrote.
template <class F>
std::string CaptureStderr(F f) {
  std::FILE* file = std::tmpfile();
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(file), STDERR_FILENO);
  f();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  std::rewind(file);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
  std::fclose(file);
  return out;
}

// The line without its time element.
std::string AfterTime(const std::string& line) { return line.substr(line.find('\t') + 1); }

TEST(Derivation, Names) {
  const Logger& base = DefaultLogger();
  EXPECT_EQ(base.Name(), "");
  EXPECT_TRUE(NewNamed("").SameAs(base));
  EXPECT_TRUE(base.Named("").SameAs(base));

  const Logger app = NewNamed("app");
  EXPECT_EQ(app.Name(), "app");
  EXPECT_TRUE(app.Named("").SameAs(app));
  EXPECT_TRUE(app.With({}).SameAs(app));
  EXPECT_EQ(app.Named("db").Name(), "app.db");
  EXPECT_EQ(app.Named("db").Named("x y.z").Name(), "app.db.x y.z");
  EXPECT_EQ(app.Name(), "app");  // deriving leaves the parent unchanged
  EXPECT_FALSE(NewNamed("app").SameAs(app));
}

TEST(Output, InfoLineOnStandardError) {
  const Logger app = NewNamed("app");
  unsigned line = 0;
  const std::string out = CaptureStderr([&] {
    line = __LINE__ + 1;
    app.Info("all components started");
  });
  EXPECT_EQ(AfterTime(out), "INFO\tapp\tlogger/log_test.cpp:" + std::to_string(line) +
                                "\tall components started\n");
}

TEST(Output, OwnFieldsComeFirstAndAreEncodedOnce) {
  std::string value = "one";
  const Logger db = NewNamed("db", {String("k", value), String("dup", "own")});
  value = "changed";  // values are taken at derivation
  const std::string out = CaptureStderr([&] { db.Debug("m", {String("dup", "call")}); });
  EXPECT_NE(out.find("\tDEBUG\tdb\t"), std::string::npos) << out;
  EXPECT_NE(out.find("\tm\t{\"k\": \"one\", \"dup\": \"own\", \"dup\": \"call\"}\n"),
            std::string::npos)
      << out;
}

TEST(Output, UnnamedLoggerHasNoNameElement) {
  unsigned line = 0;
  const std::string out = CaptureStderr([&] {
    line = __LINE__ + 1;
    DefaultLogger().Info("x");
  });
  EXPECT_EQ(AfterTime(out), "INFO\tlogger/log_test.cpp:" + std::to_string(line) + "\tx\n");
}

__attribute__((noinline)) void LogErrorHere(const Logger& log, unsigned& line) {
  line = __LINE__ + 1;
  log.Error("can't start app", {Err(base::Error("boom"))});
}

TEST(Output, StackTraceStartsAtTheCaller) {
  const Logger log = NewNamed("main");
  unsigned line = 0;
  const std::string out = CaptureStderr([&] { LogErrorHere(log, line); });
  const std::string first = "ERROR\tmain\tlogger/log_test.cpp:" + std::to_string(line) +
                            "\tcan't start app\t{\"error\": \"boom\"}\n";
  ASSERT_EQ(AfterTime(out).substr(0, first.size()), first) << out;
  const std::string trace = AfterTime(out).substr(first.size());
  EXPECT_EQ(trace.substr(0, trace.find('\n')),
            "node::logger::(anonymous namespace)::LogErrorHere(node::logger::Logger const&, "
            "unsigned int&)");
  EXPECT_NE(trace.find(std::string("\n\t") + __FILE__ + ":" + std::to_string(line) + "\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Output_StackTraceStartsAtTheCaller_Test::TestBody()"), std::string::npos);
  EXPECT_EQ(trace.back(), '\n');
  EXPECT_NE(trace[trace.size() - 2], '\n') << "one line feed ends the entry";
}

TEST(Output, EveryLevelThroughLog) {
  const Logger log = NewNamed("main");
  const std::pair<Level, bool> levels[] = {{Level::kDebug, false}, {Level::kInfo, false},
                                           {Level::kWarn, true},   {Level::kError, true},
                                           {Level::kDPanic, true}, {Level::kPanic, true}};
  for (const auto& [level, traced] : levels) {
    unsigned line = 0;
    const std::string out = CaptureStderr([&] {
      line = __LINE__ + 1;
      log.Log(level, "m");
    });
    const std::string head = std::string(LevelText(level)) + "\tmain\t";
    EXPECT_EQ(AfterTime(out).substr(0, head.size()), head);
    const size_t first_end = out.find('\n');
    EXPECT_EQ(first_end != out.size() - 1, traced) << out;
    if (traced) {
      // The first frame is the caller, at the line of the call.
      EXPECT_NE(out.find(std::string("\n\t") + __FILE__ + ":" + std::to_string(line) + "\n"),
                std::string::npos)
          << out;
    }
  }
}

TEST(Output, InfoHasNoStackTrace) {
  const std::string out = CaptureStderr([] { NewNamed("main").Info("app started"); });
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(FatalDeathTest, WritesTraceAndExitsOne) {
  const Logger log = NewNamed("main");
  EXPECT_EXIT(
      {
        log.Fatal("can't open config file",
                  {Err(base::Error("open etc/config.yml: no such file or directory"))});
        std::fputs("after fatal", stderr);
      },
      ::testing::ExitedWithCode(1),
      "\tFATAL\tmain\tlogger/log_test.cpp:[0-9]+\tcan't open config file\t"
      "\\{\"error\": \"open etc/config.yml: no such file or directory\"\\}\n"
      "[^\n]*TestBody\\(\\)\n\t[^\n]*log_test.cpp:[0-9]+\n");
}

TEST(FatalDeathTest, NothingAfterTheCallRuns) {
  EXPECT_EXIT(
      {
        NewNamed("main").Fatal("close error");
        _exit(7);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(WriteFailureDeathTest, LoggingReturnsWhenStandardErrorFails) {
  // Closed standard error: the entry and its report are lost, the call returns.
  EXPECT_EXIT(
      {
        close(STDERR_FILENO);
        NewNamed("main").Info("lost");
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  // A device that refuses every write.
  EXPECT_EXIT(
      {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, STDERR_FILENO);
        NewNamed("main").Error("lost");
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  // A fatal entry still ends the process with status 1.
  EXPECT_EXIT(
      {
        close(STDERR_FILENO);
        NewNamed("main").Fatal("lost");
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(TimeZoneDeathTest, LocalTimeFollowsTZ) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TZ", "XXX-3", 1);
        NewNamed("main").Info("tz");
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\+0300\tINFO\tmain\t");
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC", 1);
        NewNamed("main").Info("tz");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^[0-9-]{10}T[0-9:]{8}\\.[0-9]{3}Z\tINFO\tmain\t");
}

}  // namespace
}  // namespace node::logger
