// A process timer for bench/exec_timing.sh and bench/first_error.sh. It starts
// programs with posix_spawn and measures them on the monotonic clock, so the figures
// hold no shell overhead.
//
//   exec_timer exec RUNS CMD... [:: CMD...]...
//     Runs each command RUNS times, the commands taking turns, with all three standard
//     streams on /dev/null. Prints one line per command:
//       <median µs> <minimum µs> <runs that did not exit with status 0>
//
//   exec_timer peak RUNS CMD... [:: CMD...]...
//     As exec, but each run's peak resident memory is read too (wait4's ru_maxrss).
//     Prints one line per command:
//       <median µs> <median peak kB> <exit status of every run, or -1 when they differ>
//
//   exec_timer lifecycle RUNS PATTERN SETTLE_MS CMD... [:: BASELINE...]
//     Each run starts CMD with standard error on a pipe and waits (5 s at most) until
//     PATTERN appears there; then waits SETTLE_MS, reads the resident memory, sends
//     SIGTERM and waits (5 s at most) for the exit. A BASELINE command is run (as in
//     exec) after each run, so the two are measured under the same conditions.
//     Prints one line:
//       started=<median µs> term=<median µs> rss=<median kB> baseline=<median µs>
//       started_runs=<n> clean_exits=<n> runs=<RUNS>
//     and, when a run did not reach PATTERN, how it ended and the start of its output
//     on standard error.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kWaitMs = 5000;

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "exec_timer: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// A started child; `err` is the read end of its standard error when piped, else -1.
struct Child {
  pid_t pid = -1;
  int err = -1;
  int pidfd = -1;
};

Child Spawn(const std::vector<char*>& argv, bool pipeStderr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int fds[2] = {-1, -1};
  if (pipeStderr) {
    if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
    // Only our end: the child's standard error stays a plain blocking pipe.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  Child child;
  const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    Die(argv[0]);
  }
  if (pipeStderr) {
    close(fds[1]);
    child.err = fds[0];
  }
  return child;
}

std::string DescribeStatus(int status) {
  char text[64];
  if (WIFEXITED(status)) {
    std::snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    std::snprintf(text, sizeof text, "ended by signal %d (%s)", WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
  } else {
    std::snprintf(text, sizeof text, "status %#x", status);
  }
  return text;
}

// Runs `argv` to its end with the standard streams on /dev/null; the time in µs.
double TimeToExit(const std::vector<char*>& argv, bool* failed) {
  const std::int64_t start = NowNs();
  const Child child = Spawn(argv, false);
  int status = 0;
  if (waitpid(child.pid, &status, 0) < 0) Die("waitpid");
  *failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  return static_cast<double>(NowNs() - start) / 1000;
}

int Exec(int runs, const std::vector<std::vector<char*>>& commands) {
  std::vector<std::vector<double>> times(commands.size());
  std::vector<int> failures(commands.size(), 0);
  for (int run = 0; run < runs; ++run) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      bool failed = false;
      times[c].push_back(TimeToExit(commands[c], &failed));
      if (failed) ++failures[c];
    }
  }
  for (std::size_t c = 0; c < commands.size(); ++c) {
    std::printf("%.1f %.1f %d\n", Median(times[c]),
                *std::min_element(times[c].begin(), times[c].end()), failures[c]);
  }
  return 0;
}

int Peak(int runs, const std::vector<std::vector<char*>>& commands) {
  std::vector<std::vector<double>> times(commands.size()), peaks(commands.size());
  std::vector<int> statuses(commands.size(), -2);
  for (int run = 0; run < runs; ++run) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      const std::int64_t start = NowNs();
      const Child child = Spawn(commands[c], false);
      int status = 0;
      rusage usage{};
      if (wait4(child.pid, &status, 0, &usage) < 0) Die("wait4");
      times[c].push_back(static_cast<double>(NowNs() - start) / 1000);
      peaks[c].push_back(static_cast<double>(usage.ru_maxrss));
      const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      statuses[c] = statuses[c] == -2 || statuses[c] == exit ? exit : -1;
    }
  }
  for (std::size_t c = 0; c < commands.size(); ++c) {
    std::printf("%.1f %.0f %d\n", Median(times[c]), Median(peaks[c]), statuses[c]);
  }
  return 0;
}

long ResidentKb(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kb = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

// Reads the child's standard error into `out` until `pattern` is in it, or, for an
// empty pattern, until the child has exited; true then. False when the child exited
// without writing the pattern, or `deadline` passed first.
bool ReadUntil(const Child& child, std::string_view pattern, std::string& out,
               std::int64_t deadline) {
  char buf[4096];
  bool eof = false;
  for (;;) {
    if (!pattern.empty() && out.find(pattern) != std::string::npos) return true;
    const std::int64_t left = (deadline - NowNs()) / 1'000'000;
    if (left <= 0) return false;
    pollfd fds[2] = {{child.pidfd, POLLIN, 0}, {eof ? -1 : child.err, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno != EINTR) Die("poll");
    if (n <= 0) continue;
    if (fds[1].revents != 0) {
      const ssize_t got = read(child.err, buf, sizeof buf);
      if (got > 0) {
        out.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0) eof = true;
    }
    if (fds[0].revents != 0) {
      if (pattern.empty()) return true;
      // Exited: take what is still in the pipe, then decide.
      ssize_t got;
      while ((got = read(child.err, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(got));
      }
      return out.find(pattern) != std::string::npos;
    }
  }
}

int Lifecycle(int runs, std::string_view pattern, int settleMs, const std::vector<char*>& argv,
              const std::vector<char*>& baselineArgv) {
  std::vector<double> started, term, rss, baseline;
  int clean = 0;
  std::string lastFailure;
  for (int run = 0; run < runs; ++run) {
    const std::int64_t t0 = NowNs();
    Child child = Spawn(argv, true);
    child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
    if (child.pidfd < 0) Die("pidfd_open");
    std::string out;
    const bool up = ReadUntil(child, pattern, out, t0 + std::int64_t{kWaitMs} * 1'000'000);
    const std::int64_t t1 = NowNs();
    int status = 0;
    if (up) {
      started.push_back(static_cast<double>(t1 - t0) / 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
      if (const long kb = ResidentKb(child.pid); kb >= 0) rss.push_back(static_cast<double>(kb));
      const std::int64_t t2 = NowNs();
      kill(child.pid, SIGTERM);
      // Keeps the pipe drained while waiting, so a chatty shutdown can't block.
      std::string tail;
      if (ReadUntil(child, "", tail, t2 + std::int64_t{kWaitMs} * 1'000'000)) {
        term.push_back(static_cast<double>(NowNs() - t2) / 1000);
        waitpid(child.pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          ++clean;
        } else {
          lastFailure = "after SIGTERM it " + DescribeStatus(status) + "\n" + out + tail;
        }
      } else {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        lastFailure = "no exit within 5 s of SIGTERM\n" + out + tail;
      }
    } else {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      lastFailure = "never wrote the pattern; it " + DescribeStatus(status) + "\n" + out;
    }
    close(child.err);
    close(child.pidfd);
    if (!baselineArgv.empty()) {
      bool failed = false;
      baseline.push_back(TimeToExit(baselineArgv, &failed));
    }
  }
  std::printf(
      "started=%.1f term=%.1f rss=%.0f baseline=%.1f started_runs=%zu clean_exits=%d runs=%d\n",
      Median(started), Median(term), Median(rss), Median(baseline), started.size(), clean, runs);
  if (!lastFailure.empty()) {
    if (lastFailure.size() > 600) lastFailure.resize(600);
    std::fprintf(stderr, "exec_timer: last failed run: %s\n", lastFailure.c_str());
  }
  return 0;
}

[[noreturn]] void Usage() {
  std::fputs(
      "usage: exec_timer exec RUNS CMD... [:: CMD...]...\n"
      "       exec_timer peak RUNS CMD... [:: CMD...]...\n"
      "       exec_timer lifecycle RUNS PATTERN SETTLE_MS CMD...\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Usage();
  const std::string_view mode = argv[1];
  const int runs = std::atoi(argv[2]);
  if (runs <= 0) Usage();
  if (mode == "exec" || mode == "peak") {
    std::vector<std::vector<char*>> commands(1);
    for (int i = 3; i < argc; ++i) {
      if (std::string_view(argv[i]) == "::") {
        commands.emplace_back();
      } else {
        commands.back().push_back(argv[i]);
      }
    }
    for (auto& c : commands) {
      if (c.empty()) Usage();
      c.push_back(nullptr);
    }
    return mode == "exec" ? Exec(runs, commands) : Peak(runs, commands);
  }
  if (mode == "lifecycle" && argc >= 6) {
    std::vector<char*> command, baseline;
    bool inBaseline = false;
    for (int i = 5; i < argc; ++i) {
      if (!inBaseline && std::string_view(argv[i]) == "::") {
        inBaseline = true;
      } else {
        (inBaseline ? baseline : command).push_back(argv[i]);
      }
    }
    if (command.empty() || (inBaseline && baseline.empty())) Usage();
    command.push_back(nullptr);
    if (inBaseline) baseline.push_back(nullptr);
    return Lifecycle(runs, argv[3], std::atoi(argv[4]), command, baseline);
  }
  Usage();
}
