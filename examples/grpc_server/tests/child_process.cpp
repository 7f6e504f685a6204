/*
 * Starts a program with its standard error sent to a temporary file, and lets a test read that
 * file, signal the child and collect its exit status. The constructor sets pid_ and logPath_,
 * which the other methods work from; the destructor kills and reaps a child that is left and
 * removes the file. Running is where a test's polling reaps the child: it sets reaped_ and keeps
 * the status in status_ for Wait. After that nothing signals or waits for pid_, a number the
 * system may give to another process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace grpcnode::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/grpc_node.XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp " + path);
  logPath_ = path;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these are set back to their defaults;
  // otherwise the child would start with whatever the test process ignores.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int err = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fd);
  if (err != 0) throw std::runtime_error("posix_spawn " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(logPath_.c_str());
}

std::string ChildProcess::Log() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ChildProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    // Once the child has ended, what it wrote is all there will be (WNOWAIT: it is
    // still reaped by Wait).
    siginfo_t info{};
    // With WNOHANG waitid also returns 0 while the child still runs, so a si_pid other than 0
    // tells that it has ended.
    const bool ended = reaped_ || (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                                            WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                   info.si_pid != 0);
    // The child may have written the text between the search above and its end, so the log is
    // searched once more.
    if (ended) return Log().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::WaitCatching(int sig, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  for (;;) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, so 4000 means
      // caught.
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      if ((caught >> (sig - 1)) & 1) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

}  // namespace grpcnode::test
