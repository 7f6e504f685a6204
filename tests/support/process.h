// A child process as the tests start it: the node or a helper program, its standard
// output and standard error read by the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace node::testing {

// What the child's standard error is: a pipe the test reads, closed, or a pipe
// whose reading end is gone before the child writes.
enum class Stderr { kPipe, kClosed, kNoReader };

// A child process. Standard input is /dev/null and standard output a pipe the test
// reads. The child starts with every signal at its default action, none blocked,
// and no core files (unless asked for), whatever the test runner set. Destroying a
// running child kills it.
class Process {
 public:
  struct Options {
    std::string cwd;                         // empty: the test's working directory
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::string argv0;                       // empty: the binary's path
    Stderr err = Stderr::kPipe;
    // Core files allowed, up to the hard limit the test inherited, instead of none.
    bool core_files = false;
    // Runs in the child just before exec, after the set-up above: a signal mask, a
    // resource limit, another standard output.
    std::function<void()> in_child;

    // Options that run the process in `cwd`, named `argv0` when given.
    static Options In(std::string cwd, std::string argv0 = "") {
      Options o;
      o.cwd = std::move(cwd);
      o.argv0 = std::move(argv0);
      return o;
    }
  };

  // Starts `binary` with `args` (after argv[0]).
  Process(const std::string& binary, const std::vector<std::string>& args, const Options& opts);
  Process(const std::string& binary, const std::vector<std::string>& args)
      : Process(binary, args, Options{}) {}
  // Starts argv[0] with the rest of `argv`, its standard error as `err` says.
  explicit Process(const std::vector<std::string>& argv, Stderr err = Stderr::kPipe);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The reading end of the standard error pipe (-1 unless Stderr::kPipe), for a test
  // that reads it itself.
  int err_fd() const { return err_fd_; }
  void Signal(int sig) const;
  // Waits until the process catches `sig` (it has a handler for it), or `timeout` passes.
  bool WaitForCaught(int sig, std::chrono::milliseconds timeout) const;
  // Waits until standard error holds `text` or `timeout` passes; returns whether it does.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // One wait of up to `timeout_ms` for output, appending what arrived to out() and err().
  void ReadSome(int timeout_ms);
  // Reads standard output and standard error until the process ends (killing it
  // after `timeout`) and returns its raw wait status.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Wait's status as ExitCode gives it.
  int Finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Start(const std::vector<std::string>& argv, const std::string& path, const Options& opts);

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool done_ = false;
  int status_ = 0;
  std::string out_, err_;
};

// Exit status from a wait status, or 128 + signal for a process ended by a signal.
int ExitCode(int wait_status);

}  // namespace node::testing
