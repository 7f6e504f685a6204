#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace node::testing {

// A child process with its standard output and standard error captured.
class Process {
 public:
  struct Options {
    std::string cwd;                         // empty: the test's working directory
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::string argv0;                       // empty: the binary's path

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
  ~Process();

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits until the process catches `sig` (it has a handler for it), or `timeout` passes.
  bool WaitForCaught(int sig, std::chrono::milliseconds timeout) const;
  // Waits until standard error holds `text` or `timeout` passes; returns whether it does.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the process to end (killing it after `timeout`) and returns its raw wait status.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool done_ = false;
  int status_ = 0;
  std::string out_, err_;
};

// Exit status from a wait status, or 128 + signal for a process ended by a signal.
int ExitCode(int wait_status);

// A fresh temporary directory, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the directory and returns its full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace node::testing
