// A program run as a child process by the gRPC example's tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grpcnode::test {

// A program run as a child process, its standard error written to a file of its
// own. It starts with no signal blocked and the exit signals at their default
// actions, whatever the test process has. A child still running when this is
// destroyed is killed.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Everything the child has written to standard error so far.
  std::string Log() const;
  // Waits until the log holds `text`; false when `timeout` passes or the child ends first.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const;
  // Waits until the child catches `sig` (a handler is installed for it, as
  // /proc/<pid>/status shows); false when `timeout` passes first.
  bool WaitCatching(int sig, std::chrono::milliseconds timeout) const;
  void Signal(int sig) const;
  // True while the child has not ended.
  bool Running();
  // The exit status once the child has exited, within `timeout`; nothing when it
  // is still running then or was ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string logPath_;
};

}  // namespace grpcnode::test
