/*
 * Starts a child program with its output on two pipes and gathers it into strings, and makes
 * scratch directories for tests. The constructor forks and keeps the read ends; from then on only
 * Pump reads them, called in short slices by WaitForStderr and Wait, so captured text grows only
 * during those calls. Wait reaps the child once and keeps its status, which later calls return and
 * the destructor checks before killing.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace node::testing {

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const Options& opts) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv_s{opts.argv0.empty() ? binary : opts.argv0};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Split at the first '=', so "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) env_map[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : opts.env) env_map[k] = v;
  std::vector<std::string> env_s;
  for (auto& [k, v] : env_map) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The copies dup2 makes are not close-on-exec, so descriptors 1 and 2 survive execve while the
    // pipes' own ends close.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    // Signals reach the child with their default actions, whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // If the parent kept a write end open, read would never report the end of output and the drain
  // in Wait would not finish.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  if (!done_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Process::Signal(int sig) const { kill(pid_, sig); }

bool Process::WaitForCaught(int sig, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  do {
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      // Bit 0 stands for signal 1, so SIGTERM (15) is bit 14, mask 0x4000.
      if (mask & (1ULL << (sig - 1))) return true;
    }
    usleep(2000);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void Process::Pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int nfds = 0;
  for (auto& f : fds) nfds += f.fd >= 0;
  // With both pipes closed there is nothing to poll; the sleep keeps Wait from spinning until the
  // child ends.
  if (nfds == 0) {
    if (timeout_ms > 0) usleep(timeout_ms * 1000);
    return;
  }
  if (poll(fds, 2, timeout_ms) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    // poll ignores a negative descriptor, so one pipe can end before the other. A hangup also goes
    // on to read, which returns what is left and then 0.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    int& fd = i == 0 ? out_fd_ : err_fd_;
    if (n <= 0) {
      close(fd);
      fd = -1;
    } else {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    }
  }
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    Pump(20);
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (done_) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    int status = 0;
    // Polling with WNOHANG leaves room to Pump between tries; a child that fills a pipe nobody
    // reads would block and never exit.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      break;
    }
    if (!killed && std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      killed = true;
    }
    Pump(10);
  }
  // Drain what the child left in the pipes.
  while (out_fd_ >= 0 || err_fd_ >= 0) Pump(100);
  done_ = true;
  return status_;
}

int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "node-test-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so path_ is copied only afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error_code a failed removal is ignored instead of throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace node::testing
