// Times one program run for the configuration load benchmark: starts the command,
// reads its standard error until MARKER appears (then sends SIGTERM) or until it
// exits when MARKER is "-", and prints "<wall ms> <peak RSS KiB> <status>": the exit
// status when waiting for the exit, else 0 once the marker appeared (how the program
// then ends is not measured) and -1 when it never did.
//   config_load_timer MARKER COMMAND [ARGS...]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MARKER COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  const std::string marker = std::strcmp(argv[1], "-") == 0 ? "" : argv[1];
  int err[2];
  if (pipe(err) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", 1, 0);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[2], &actions, nullptr, argv + 2, environ) != 0) return 2;
  close(err[1]);
  std::string tail;  // the end of what was read, so a marker split across reads is found
  std::vector<char> buf(1 << 16);
  bool found = false;
  auto when = start;
  for (;;) {
    const ssize_t n = read(err[0], buf.data(), buf.size());
    if (n <= 0) break;
    if (found || marker.empty()) continue;
    tail.append(buf.data(), static_cast<size_t>(n));
    if (tail.find(marker) != std::string::npos) {
      found = true;
      when = std::chrono::steady_clock::now();
      kill(pid, SIGTERM);
    } else if (tail.size() > marker.size()) {
      tail.erase(0, tail.size() - marker.size());
    }
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (marker.empty()) when = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(when - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.2f %ld %d\n", ms, usage.ru_maxrss, marker.empty() ? code : (found ? 0 : -1));
  return 0;
}
