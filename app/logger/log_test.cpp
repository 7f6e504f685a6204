#include <node/app/logger/log.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <node/tests/support/capture_stderr.h>
#include <node/tests/support/log_entries.h>

namespace node::logger {
namespace {

using ::node::testing::CaptureStderr;
using ::node::testing::WithoutTime;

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

  const std::string& kept = app.Named(std::string(40, 'n')).Name();  // of a temporary handle
  EXPECT_EQ(kept, "app." + std::string(40, 'n'));
}

// The caller element's short form of a path, found when the place is made, at
// compile time for a literal path.
static_assert(Location("/work/main/cmd/node/main.cpp", "f", 1).short_file() == "node/main.cpp");
static_assert(Location::Here().short_file() == "logger/log_test.cpp");

TEST(Location, ShortFile) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"/work/main/cmd/node/main.cpp", "node/main.cpp"},
      {"node/main.cpp", "node/main.cpp"},
      {"main.cpp", "main.cpp"},
      {"/main.cpp", "/main.cpp"},
      {"a//b.cpp", "/b.cpp"},
      {"//", "/"},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& [file, short_file] : cases) {
    const std::string path = file != nullptr ? file : "";
    // Made at run time from a text that is no literal.
    EXPECT_EQ(Location(file != nullptr ? path.c_str() : nullptr, "f", 3).short_file(), short_file)
        << path;
  }
}

TEST(Output, InfoLineOnStandardError) {
  const Logger app = NewNamed("app");
  unsigned line = 0;
  const std::string out = CaptureStderr([&] {
    line = __LINE__ + 1;
    app.Info("all components started");
  });
  EXPECT_EQ(WithoutTime(out), "INFO\tapp\tlogger/log_test.cpp:" + std::to_string(line) +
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
  EXPECT_EQ(WithoutTime(out), "INFO\tlogger/log_test.cpp:" + std::to_string(line) + "\tx\n");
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
  ASSERT_EQ(WithoutTime(out).substr(0, first.size()), first) << out;
  const std::string trace = WithoutTime(out).substr(first.size());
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

// A message made in one function and logged in another, and wrappers that pass a
// message on. The caller element and the trace's first frame must name one place.
Message MadeHere() { return "made in another function"; }

__attribute__((noinline)) void LogMessageMadeElsewhere(const Logger& log, unsigned& line) {
  const Message message = MadeHere();
  line = __LINE__ + 1;
  log.Error(message);
}

__attribute__((noinline)) void Wrapper(const Logger& log, Message message) {
  log.Error(std::move(message).Forwarded());
}

__attribute__((noinline)) void OuterWrapper(const Logger& log, Message message) {
  Wrapper(log, message.Forwarded());
}

__attribute__((noinline)) void CallWrapper(const Logger& log, unsigned& line) {
  line = __LINE__ + 1;
  Wrapper(log, "through a wrapper");
}

__attribute__((noinline)) void CallOuterWrapper(const Logger& log, unsigned& line) {
  line = __LINE__ + 1;
  OuterWrapper(log, "through two wrappers");
}

// The caller element's line and the trace's first frame (function and place).
struct Caller {
  std::string element, function, place;
};

Caller CallerOf(const std::string& out) {
  const std::string line = WithoutTime(out);
  const size_t caller_at = line.find("logger/log_test.cpp:");
  const size_t first_end = line.find('\n');
  const size_t function_end = line.find('\n', first_end + 1);
  const size_t place_end = line.find('\n', function_end + 1);
  Caller c;
  c.element = line.substr(caller_at + 20, line.find('\t', caller_at) - caller_at - 20);
  c.function = line.substr(first_end + 1, function_end - first_end - 1);
  c.place = line.substr(function_end + 2, place_end - function_end - 2);
  return c;
}

TEST(Output, CallerAndFirstFrameAgree) {
  const Logger log = NewNamed("main");
  const std::string here = std::string(__FILE__) + ":";

  unsigned line = 0;
  Caller c = CallerOf(CaptureStderr([&] { LogMessageMadeElsewhere(log, line); }));
  EXPECT_EQ(c.element, std::to_string(line));
  EXPECT_EQ(c.function,
            "node::logger::(anonymous namespace)::LogMessageMadeElsewhere(node::logger::Logger "
            "const&, unsigned int&)");
  EXPECT_EQ(c.place, here + std::to_string(line));

  c = CallerOf(CaptureStderr([&] { CallWrapper(log, line); }));
  EXPECT_EQ(c.element, std::to_string(line));
  EXPECT_EQ(c.function,
            "node::logger::(anonymous namespace)::CallWrapper(node::logger::Logger const&, "
            "unsigned int&)");
  EXPECT_EQ(c.place, here + std::to_string(line));

  c = CallerOf(CaptureStderr([&] { CallOuterWrapper(log, line); }));
  EXPECT_EQ(c.element, std::to_string(line));
  EXPECT_EQ(c.function,
            "node::logger::(anonymous namespace)::CallOuterWrapper(node::logger::Logger const&, "
            "unsigned int&)");
  EXPECT_EQ(c.place, here + std::to_string(line));
}

TEST(Output, EveryLevelThroughLog) {
  const Logger log = NewNamed("main");
  const std::pair<Level, bool> levels[] = {{Level::kDebug, false}, {Level::kInfo, false},
                                           {Level::kWarn, true},   {Level::kError, true},
                                           {Level::kDPanic, true}, {Level::kPanic, true}};
  for (const auto& [each_level, traced] : levels) {
    const Level level = each_level;  // clang 14 captures no structured binding
    unsigned line = 0;
    const std::string out = CaptureStderr([&] {
      line = __LINE__ + 1;
      log.Log(level, "m");
    });
    const std::string head = std::string(LevelText(level)) + "\tmain\t";
    EXPECT_EQ(WithoutTime(out).substr(0, head.size()), head);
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

// Results of functions that return a const std::string or a const error: temporaries
// too, though they can't be moved from.
const std::string ConstText(const std::string& text) { return text; }
const base::Error ConstError(const std::string& text) { return base::Error(text); }

// Fields and messages made from temporaries and kept: the entry shows their text.
TEST(Output, KeptFieldsAndMessagesOwnTemporaries) {
  const Logger log = NewNamed("main");
  const std::string pad(32, 'x');
  const Field count = String("count", std::to_string(12345) + pad);
  const Field error = Err(base::Error("boom " + pad));
  const Message message = "kept " + pad;
  const std::string out = CaptureStderr([&] { log.Info(message, {count, error, Int("n", -1)}); });
  EXPECT_NE(out.find("\tkept " + pad + "\t{\"count\": \"12345" + pad + "\", \"error\": \"boom " +
                     pad + "\", \"n\": -1}\n"),
            std::string::npos)
      << out;

  const Field name = String("name", ConstText("const " + pad));
  const Field failure = Err(ConstError("const boom " + pad));
  const Message constMessage = ConstText("const kept " + pad);
  const std::string constOut = CaptureStderr([&] { log.Info(constMessage, {name, failure}); });
  EXPECT_NE(constOut.find("\tconst kept " + pad + "\t{\"name\": \"const " + pad +
                          "\", \"error\": \"const boom " + pad + "\"}\n"),
            std::string::npos)
      << constOut;
}

// A null C string, as getenv returns for an unset variable, is the empty text; the
// literal nullptr does not compile.
TEST(Output, NullCStringIsEmptyText) {
  static_assert(!std::is_constructible_v<Text, std::nullptr_t>);
  static_assert(!std::is_constructible_v<Message, std::nullptr_t>);
  const Logger log = NewNamed("main");
  char* unset = nullptr;
  const char* none = nullptr;
  const std::string out = CaptureStderr([&] {
    log.Info(none, {String("home", unset), String(none, "v")});
  });
  EXPECT_NE(out.find("\t\t{\"home\": \"\", \"\": \"v\"}\n"), std::string::npos) << out;
}

// Entries over the stack buffer: a long message is written from where it is, between
// the encoded text before and after it; long field values get a buffer of their own.
TEST(Output, LongEntriesAreWrittenWhole) {
  const Logger log = NewNamed("main", {String("own", "o")});
  const std::string message(5000, 'm');
  const std::string value(5000, 'v');
  unsigned line = 0;
  std::string out = CaptureStderr([&] {
    line = __LINE__ + 1;
    log.Error(message, {String("k", value)});
  });
  const std::string caller = "logger/log_test.cpp:" + std::to_string(line);
  const std::string first =
      "ERROR\tmain\t" + caller + "\t" + message + "\t{\"own\": \"o\", \"k\": \"" + value + "\"}\n";
  ASSERT_EQ(WithoutTime(out).substr(0, first.size()), first);
  EXPECT_NE(out.find("\n\t" + std::string(__FILE__) + ":" + std::to_string(line) + "\n"),
            std::string::npos);

  out = CaptureStderr([&] {
    line = __LINE__ + 1;
    log.Info("short", {String("k", value + "\n")});
  });
  EXPECT_EQ(WithoutTime(out), "INFO\tmain\tlogger/log_test.cpp:" + std::to_string(line) +
                                  "\tshort\t{\"own\": \"o\", \"k\": \"" + value + "\\n\"}\n");
}

// Moving a handle copies it: the source still logs, with its name.
TEST(Output, MovedFromLoggerStillLogs) {
  Logger a = NewNamed("moved");
  const Logger b = std::move(a);
  Logger c = NewNamed("other");
  c = std::move(a);
  const std::string out = CaptureStderr([&] {
    a.Info("from a");
    b.Info("from b");
    c.Info("from c");
  });
  EXPECT_NE(out.find("\tmoved\tlogger/log_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\tfrom a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tfrom b\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tfrom c\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("other"), std::string::npos) << out;
  EXPECT_TRUE(a.SameAs(b));
}

// A handle without state, default-constructed or read before its initialiser ran
// (zero storage), logs as the base logger and derives like it; a ModuleLogger is
// one handle, made on first use, from any thread.
TEST(Output, HandlesWithoutStateAndModuleLoggers) {
  const Logger unset;
  alignas(Logger) unsigned char zero[sizeof(Logger)] = {};
  const Logger& not_yet = *reinterpret_cast<const Logger*>(zero);
  static constinit const ModuleLogger module("module");
  const Logger* seen[4] = {};
  {
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) threads[i] = std::thread([&, i] { seen[i] = &*module; });
    for (std::thread& t : threads) t.join();
  }
  const std::string out = CaptureStderr([&] {
    unset.Info("unset");
    not_yet.Warn("not yet");
    unset.Named("child").With({Int("n", 1)}).Info("derived");
    module->Info("module");
  });
  EXPECT_EQ(unset.Name(), "");
  for (const Logger* one : seen) EXPECT_EQ(one, &*module);
  EXPECT_EQ(module->Name(), "module");
  EXPECT_NE(out.find("\tINFO\tlogger/log_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\tWARN\tlogger/log_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\tchild\tlogger/log_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\tderived\t{\"n\": 1}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tINFO\tmodule\tlogger/log_test.cpp:"), std::string::npos) << out;
}

// Fields made at run time, in a vector, an array or a span, are logged like a
// braced list, the handle's own fields first.
TEST(Output, FieldsOfRunTimeSize) {
  const Logger log = NewNamed("rt");
  std::vector<Field> fields;
  for (int i = 0; i < 3; ++i) fields.push_back(Int("k" + std::to_string(i), i));
  const Field array[] = {String("a", "x")};
  const std::string out = CaptureStderr([&] {
    log.Info("vector", fields);
    log.Info("span", std::span<const Field>(fields).subspan(1));
    log.With(array).Info("array", {Bool("b", true)});
    log.Info("empty", std::vector<Field>());
  });
  EXPECT_NE(out.find("\tvector\t{\"k0\": 0, \"k1\": 1, \"k2\": 2}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tspan\t{\"k1\": 1, \"k2\": 2}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tarray\t{\"a\": \"x\", \"b\": true}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tempty\n"), std::string::npos) << out;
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

// The way out a component is given: the status it names, nothing after it, the
// entries written before it whole.
TEST(ExitProcessDeathTest, EndsWithTheStatusAfterTheEntriesBeforeIt) {
  EXPECT_EXIT(
      {
        NewNamed("main").Info("closing");
        ExitProcess(3);
        _exit(7);
      },
      ::testing::ExitedWithCode(3), "\tINFO\tmain\t[^\n]*\tclosing\n$");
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
