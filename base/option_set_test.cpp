/*
 * Checks option declaration, parsing, storing and usage text, mostly with tables whose rows are an
 * argument list and the outcome expected of it. A row is parsed by a freshly declared set; the
 * outcome is compared first, and a successful one then goes through Apply, after which the targets
 * are compared. The paths that end the process can't run inside the test itself: ParseOrExit runs
 * in a forked child whose standard error and exit status are collected, and rejected declarations
 * run as death tests.
 */
#include <node/base/option_set.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace node::base {
namespace {

using Status = OptionSet::Outcome::Status;

// The node's own declaration.
struct NodeOptions {
  // The set keeps the addresses of the members beside it, so the object has to stay where it was
  // built; the set's deleted copy operations see to that. The names are declared as c, v, h, out
  // of byte order, so the summary shows whether it sorts.
  NodeOptions() {
    set.String(&config, "c", "etc/config.yml", "path to config file");
    set.Bool(&version, "v", false, "show version and exit");
    set.Bool(&help, "h", false, "show help and exit");
  }
  OptionSet set;
  std::string config;
  // Both flags begin as the opposite of their declared default, so a false value after
  // construction proves that declaring stored it.
  bool version = true;
  bool help = true;
};

// "  -h" is four characters long, so its usage follows on the same line after a tab; "  -c string"
// is longer, so its usage moves to a line of its own.
constexpr char kSummary[] =
    "  -c string\n"
    "    \tpath to config file (default \"etc/config.yml\")\n"
    "  -h\tshow help and exit\n"
    "  -v\tshow version and exit\n";

// A process-wide set costs nothing before main: it is constant-initialised.
constinit OptionSet process_wide_set;

// Options of every kind beside the node's own: values, errors and the summary.
struct TypedOptions : NodeOptions {
  // The base constructor has already declared c, v and h, so these five join them in the same set.
  TypedOptions() {
    set.Int(&port, "port", 8080, "port to listen on");
    set.Uint(&size, "size", 0, "cache size");
    set.Float(&ratio, "r", 0.25, "ratio");
    set.Duration(&every, "every", std::chrono::seconds(90), "interval");
    set.String(&name, "name", "", "the name");
  }
  // The numeric and duration members start at values other than their declared defaults (0 against
  // 8080, 1 against 0), so a default that was not stored would show up in the rows that leave the
  // option out.
  std::int64_t port = 0;
  std::uint64_t size = 1;
  double ratio = 0;
  std::chrono::nanoseconds every{};
  std::string name;
};

TEST(OptionSetTest, TypedOptionsParseTheirValuesAndJoinTheSummary) {
  // "-port" "-5" shows that a value may begin with "-". The sign matters for unsigned options:
  // "-1" is a number below the range, while "+-1" is no number at all. 3000000h is about 1.08e19
  // nanoseconds, past the 9.22e18 that a signed 64-bit count holds, and durations report that as a
  // parse error, not as out of range.
  const struct {
    std::vector<std::string_view> args;
    std::string message;  // empty: parsed
    // The members from here on repeat the declared defaults, so a row names values only up to the
    // last one it changes.
    std::int64_t port = 8080;
    std::uint64_t size = 0;
    double ratio = 0.25;
    std::chrono::nanoseconds every = std::chrono::seconds(90);
  } cases[] = {
      {{}, ""},
      {{"-port", "-5", "--size=0x10", "-r", "1e3", "-every=1.5s"},
       "",
       -5,
       16,
       1000,
       std::chrono::milliseconds(1500)},
      {{"-port=0o17", "-size", "0b101", "-r=-0x1p-2", "-every", "-1h2m"},
       "",
       15,
       5,
       -0.25,
       -std::chrono::minutes(62)},
      {{"-port=9223372036854775807", "-size=18446744073709551615"}, "", INT64_MAX, UINT64_MAX},
      {{"-port=-9223372036854775808"}, "", INT64_MIN},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port=80x"}, R"(invalid value "80x" for flag -port: parse error)"},
      {{"-port="}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -port: value out of range)"},
      {{"-size=-1"}, R"(invalid value "-1" for flag -size: value out of range)"},
      {{"-size=+-1"}, R"(invalid value "+-1" for flag -size: parse error)"},
      {{"-r=1e999"}, R"(invalid value "1e999" for flag -r: value out of range)"},
      {{"-r=x"}, R"(invalid value "x" for flag -r: parse error)"},
      {{"-every=30"}, R"(invalid value "30" for flag -every: parse error)"},
      {{"-every=3000000h"}, R"(invalid value "3000000h" for flag -every: parse error)"},
  };
  for (const auto& c : cases) {
    TypedOptions o;
    // The outcome's views point into the row's arguments, which are literals and outlive it.
    OptionSet::Outcome outcome = o.set.Parse(c.args);
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.status, Status::kError) << c.message;
      EXPECT_EQ(outcome.message, c.message);
      continue;
    }
    ASSERT_EQ(outcome.status, Status::kOk) << outcome.message;
    o.set.Apply(outcome);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.size, c.size);
    // Exact comparison works because 0.25, 1000 and -0.25 (written -0x1p-2) have exact binary
    // forms.
    EXPECT_EQ(o.ratio, c.ratio);
    EXPECT_EQ(o.every, c.every);
  }
  // The empty default of name and the zero default of size leave no "(default ...)" behind, and 90
  // seconds is printed as 1m30s.
  EXPECT_EQ(TypedOptions().set.Summary(),
            "  -c string\n"
            "    \tpath to config file (default \"etc/config.yml\")\n"
            "  -every duration\n"
            "    \tinterval (default 1m30s)\n"
            "  -h\tshow help and exit\n"
            "  -name string\n"
            "    \tthe name\n"
            "  -port int\n"
            "    \tport to listen on (default 8080)\n"
            "  -r float\n"
            "    \tratio (default 0.25)\n"
            "  -size uint\n"
            "    \tcache size\n"
            "  -v\tshow version and exit\n");
}

TEST(OptionSetTest, DeclaringStoresTheDefaults) {
  NodeOptions o;
  EXPECT_EQ(o.config, "etc/config.yml");
  EXPECT_FALSE(o.version);
  EXPECT_FALSE(o.help);
}

TEST(OptionSetTest, ParsesTheCommandLine) {
  // Beside the spellings of a boolean, the rows fix who owns an argument: "-v" "false" leaves
  // "false" positional, whereas "-c" "--" takes "--" as its text. They also fix that the first
  // problem or help request decides: "-x" "-help" is an error, "-help" "-x" is help.
  const struct {
    std::vector<std::string_view> args;
    Status status;
    std::string message;
    std::string config = "etc/config.yml";
    bool version = false;
    bool help = false;
    std::vector<std::string_view> positional = {};
  } cases[] = {
      {{}, Status::kOk, ""},
      {{"-v", "-h"}, Status::kOk, "", "etc/config.yml", true, true},
      {{"--v", "--h=false"}, Status::kOk, "", "etc/config.yml", true, false},
      {{"-v", "false"}, Status::kOk, "", "etc/config.yml", true, false, {"false"}},
      {{"-v=false", "-h"}, Status::kOk, "", "etc/config.yml", false, true},
      {{"-v=1", "-h=t"}, Status::kOk, "", "etc/config.yml", true, true},
      {{"-v=T", "-h=TRUE"}, Status::kOk, "", "etc/config.yml", true, true},
      {{"-v=true", "-h=True"}, Status::kOk, "", "etc/config.yml", true, true},
      {{"-v", "-v=0", "-h", "-h=f"}, Status::kOk, "", "etc/config.yml", false, false},
      {{"-v", "-v=F", "-h", "-h=FALSE"}, Status::kOk, "", "etc/config.yml", false, false},
      {{"-v", "-v=False"}, Status::kOk, ""},
      {{"-v=yes"}, Status::kError, R"(invalid boolean value "yes" for -v: parse error)"},
      {{"-v=maybe"}, Status::kError, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"-v="}, Status::kError, R"(invalid boolean value "" for -v: parse error)"},
      {{"--h=tRUE"}, Status::kError, R"(invalid boolean value "tRUE" for -h: parse error)"},
      {{"-v=a\"b\t"}, Status::kError, R"(invalid boolean value "a\"b\t" for -v: parse error)"},
      {{"-v=x=y"}, Status::kError, R"(invalid boolean value "x=y" for -v: parse error)"},
      {{"-x"}, Status::kError, "flag provided but not defined: -x"},
      {{"--x"}, Status::kError, "flag provided but not defined: -x"},
      {{"-V"}, Status::kError, "flag provided but not defined: -V"},
      {{"-vh"}, Status::kError, "flag provided but not defined: -vh"},
      {{"-conf=a"}, Status::kError, "flag provided but not defined: -conf"},
      {{"-x", "-h"}, Status::kError, "flag provided but not defined: -x"},
      {{"-v", "-x", "-h"}, Status::kError, "flag provided but not defined: -x"},
      {{"---v"}, Status::kError, "bad flag syntax: ---v"},
      {{"-=x"}, Status::kError, "bad flag syntax: -=x"},
      {{"--=x"}, Status::kError, "bad flag syntax: --=x"},
      {{"-="}, Status::kError, "bad flag syntax: -="},
      {{"-c"}, Status::kError, "flag needs an argument: -c"},
      {{"-v", "--c"}, Status::kError, "flag needs an argument: -c"},
      {{"-c", "-v"}, Status::kOk, "", "-v"},
      {{"-c", "--"}, Status::kOk, "", "--"},
      {{"-c", ""}, Status::kOk, "", ""},
      {{"-c", "a.yml", "-c", "b.yml"}, Status::kOk, "", "b.yml"},
      {{"-c="}, Status::kOk, "", ""},
      {{"--c=a=b"}, Status::kOk, "", "a=b"},
      {{"-c", "a b", "x"}, Status::kOk, "", "a b", false, false, {"x"}},
      {{"--", "-v"}, Status::kOk, "", "etc/config.yml", false, false, {"-v"}},
      {{"-h", "--", "--", "-x"}, Status::kOk, "", "etc/config.yml", false, true, {"--", "-x"}},
      {{"run", "-v"}, Status::kOk, "", "etc/config.yml", false, false, {"run", "-v"}},
      {{"-", "-v"}, Status::kOk, "", "etc/config.yml", false, false, {"-", "-v"}},
      {{"", "-v"}, Status::kOk, "", "etc/config.yml", false, false, {"", "-v"}},
      {{"-v", "run", "-x"}, Status::kOk, "", "etc/config.yml", true, false, {"run", "-x"}},
      {{"-help"}, Status::kHelp, ""},
      {{"--help"}, Status::kHelp, ""},
      {{"-help=1"}, Status::kHelp, ""},
      {{"-help="}, Status::kHelp, ""},
      {{"-v", "-help", "-x"}, Status::kHelp, ""},
      {{"-x", "-help"}, Status::kError, "flag provided but not defined: -x"},
      {{"-Help"}, Status::kError, "flag provided but not defined: -Help"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The brackets keep empty arguments and arguments with blanks apart in a failure's trace.
    for (std::string_view arg : c.args) line.append(" [").append(arg).append("]");
    SCOPED_TRACE(line);
    NodeOptions o;
    const OptionSet::Outcome outcome = o.set.Parse(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.message, c.message);
    // Parse touches no target.
    EXPECT_EQ(o.config, "etc/config.yml");
    // This matters most for rows such as "-v" "-x", where a valid option was read before the
    // error.
    EXPECT_FALSE(o.version);
    EXPECT_FALSE(o.help);
    // Only a successful outcome carries values and positional arguments.
    if (outcome.status != Status::kOk) continue;
    o.set.Apply(outcome);
    EXPECT_EQ(o.config, c.config);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(outcome.positional, c.positional);
  }
}

TEST(OptionSetTest, SummaryOfTheNodeOptions) {
  NodeOptions o;
  EXPECT_EQ(o.set.Summary(), kSummary);
  // The program name goes into the heading as given, with neither its directory removed nor its
  // blanks quoted.
  EXPECT_EQ(o.set.Usage("./node"), std::string("Usage of ./node:\n") + kSummary);
  EXPECT_EQ(o.set.Usage("/opt/a b/node"), std::string("Usage of /opt/a b/node:\n") + kSummary);
}

// Covers the layout cases the node's own options don't reach. "  -yy" has five characters, one too
// many for the same line; a line feed inside a usage text is followed by the same indent; an empty
// usage still gets its default; and byte order puts B and X before a.
TEST(OptionSetTest, SummaryLayoutFollowsNamesKindsAndDefaults) {
  OptionSet set;
  std::string a, b, d;
  // These need no initial value, since declaring an option writes its target.
  bool x, yy, z;
  set.Bool(&z, "z", true, "zed");
  set.String(&d, "dir", "", "no default shown,\nand a second line");
  set.Bool(&yy, "yy", false, "two letters");
  set.String(&a, "a", "tab\t\"q\"", "quoted default");
  set.Bool(&x, "X", false, "capital sorts first");
  set.String(&b, "B", "-", "");
  EXPECT_EQ(set.Summary(),
            "  -B string\n"
            "    \t (default \"-\")\n"
            "  -X\tcapital sorts first\n"
            "  -a string\n"
            "    \tquoted default (default \"tab\\t\\\"q\\\"\")\n"
            "  -dir string\n"
            "    \tno default shown,\n"
            "    \tand a second line\n"
            "  -yy\n"
            "    \ttwo letters\n"
            "  -z\tzed (default true)\n");
  EXPECT_EQ(OptionSet().Summary(), "");
}

// Runs ParseOrExit in a child with standard error on a pipe. A return from
// ParseOrExit exits with 100 + the number of positional arguments.
struct ExitResult {
  // Stays -1 when the child didn't exit by itself, for example when a signal ended it.
  int status = -1;
  std::string err;
};

// The argument vector has no terminating null pointer, so the code under test must go by the count
// alone.
ExitResult RunParseOrExit(std::vector<const char*> argv) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    NodeOptions o;
    const auto positional = o.set.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    // _exit keeps the child from running the exit handlers and stdio flushes it inherited from the
    // test process. Starting at 100 keeps a return distinct from the statuses 0, 1 and 2 of
    // ParseOrExit itself.
    _exit(100 + static_cast<int>(positional.size()));
  }
  // While the parent held its own copy of the write end, the read loop would never see the end of
  // the stream.
  close(fds[1]);
  ExitResult result;
  char buffer[4096];
  // Reading comes before waitpid, because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

TEST(OptionSetTest, ParseOrExitReportsErrorsWithUsageAndStatus2) {
  const ExitResult r = RunParseOrExit({"bin/node", "-v=maybe", "-h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("invalid boolean value \"maybe\" for -v: parse error\n"
                               "Usage of bin/node:\n") +
                       kSummary);
}

// The undeclared -x after the help request goes unreported, as parsing has already stopped.
TEST(OptionSetTest, ParseOrExitAnswersHelpWithStatus0) {
  const ExitResult r = RunParseOrExit({"./node", "--help=x", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string("Usage of ./node:\n") + kSummary);
}

TEST(OptionSetTest, ParseOrExitReturnsPositionalsAndWritesNothing) {
  const ExitResult ok = RunParseOrExit({"node", "-c", "x.yml", "run", "-x"});
  // "x.yml" belongs to -c, which leaves "run" and "-x": 100 + 2.
  EXPECT_EQ(ok.status, 102);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(RunParseOrExit({}).status, 100);  // no program name at all
}

// EXPECT_EXIT runs its block in a child process and searches standard error for the pattern, so
// the stack trace after the message doesn't disturb the match.
TEST(OptionSetDeathTest, RejectsBadDeclarations) {
  std::string s;
  bool b;
  // A name is taken whatever the kind: the text option clashes with the boolean one.
  EXPECT_EXIT(
      {
        OptionSet set;
        set.Bool(&b, "v", false, "");
        set.String(&s, "v", "", "");
      },
      testing::ExitedWithCode(2), "panic: option declared twice: -v");
  // Since the first "=" splits name from value, "-a=b" would be read as option a.
  EXPECT_EXIT(
      {
        OptionSet set;
        set.Bool(&b, "a=b", false, "");
      },
      testing::ExitedWithCode(2), "panic: option name not allowed");
}

}  // namespace
}  // namespace node::base
