/*
 * Starts a child with fork and execve and gathers its output through two pipes. Both constructors
 * end in Start; afterwards WaitForStderr and Wait call ReadSome, which appends to out_ and err_
 * and sets a descriptor to -1 at end of file. Wait normally ends once the child is reaped and both
 * descriptors are -1, and it keeps the status so that later calls return at once.
 */
#include <node/tests/support/process.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

extern char** environ;

namespace node::testing {
namespace {

// The environment of this process with `changes` applied, as NAME=VALUE texts.
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) env[k] = v;
  std::vector<std::string> texts;
  for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
  return texts;
}

// The pointers refer into `texts`, which must stay alive and unchanged until execve. The closing
// null marks the end of the array for it.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const Options& opts) {
  std::vector<std::string> argv{opts.argv0.empty() ? binary : opts.argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  Start(argv, binary, opts);
}

Process::Process(const std::vector<std::string>& argv, Stderr err) {
  Options opts;
  opts.err = err;
  Start(argv, argv.at(0), opts);
}

void Process::Start(const std::vector<std::string>& argv, const std::string& path,
                    const Options& opts) {
  int out[2], err[2];
  // O_CLOEXEC drops the original pipe ends at execve, while the dup2 copies stay open. Without it
  // the new program would hold a reading end of its own standard error, and kNoReader would still
  // have a reader.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Everything the child needs is built before fork: it only calls what is safe there.
  std::vector<std::string> argv_texts = argv, env_texts = Environment(opts.env);
  std::vector<char*> args = Pointers(argv_texts), envp = Pointers(env_texts);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // _exit leaves the stdio buffers copied from the parent unflushed, so their text is not
    // written twice. 126 means the directory change failed, 127 below that execve did.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (opts.err == Stderr::kClosed)
      close(STDERR_FILENO);
    else
      dup2(err[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    // A blocked mask and ignored signals survive execve, so both are reset here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    rlimit core{0, 0};
    // Core files as large as the inherited hard limit lets them, or none.
    if (opts.core_files) getrlimit(RLIMIT_CORE, &core), core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    if (opts.in_child) opts.in_child();
    execve(path.c_str(), args.data(), envp.data());
    _exit(127);
  }
  // The parent has to give up its writing ends, or its reads would never see end of file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  if (opts.err == Stderr::kPipe)
    err_fd_ = err[0];
  else
    close(err[0]);  // kNoReader: the only reading end is gone before the child writes
}

Process::~Process() {
  // `done_` keeps the kill from reaching a process id that was already reaped and may be in use
  // again. The Wait reaps the killed child, so no zombie stays behind.
  if (pid_ > 0 && !done_) {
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
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, or 0x4000.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (sig - 1))) return true;
    }
    usleep(1000);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void Process::ReadSome(int timeout_ms) {
  // poll skips an entry whose descriptor is negative, so a closed stream needs no special case
  // here.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) {
    // Keeps Wait from spinning when a child has closed both streams but still runs.
    if (timeout_ms > 0) usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return;
  }
  if (poll(fds, 2, timeout_ms) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? out_fd_ : err_fd_;
    // A closed writer can show up as POLLHUP without POLLIN; the read then returns 0 and the
    // descriptor is closed below.
    if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // With both streams at their end no more text can come, so the rest of the timeout is not
    // spent.
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    ReadSome(20);
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (done_) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool killed = false, exited = false;
  for (;;) {
    // A reaped child can't be waited for again, so `exited` remembers it while the pipes are still
    // being drained.
    if (!exited && waitpid(pid_, &status_, WNOHANG) == pid_) exited = true;
    if (exited && out_fd_ < 0 && err_fd_ < 0) break;
    const auto now = std::chrono::steady_clock::now();
    // The loop goes on after the kill, so output already in the pipes is still collected and the
    // child is reaped.
    if (!killed && now >= until) {
      kill(pid_, SIGKILL);
      killed = true;
    }
    // A descendant that kept the pipes open after the child ended is not waited for
    // past the deadline.
    if (exited && now >= until + std::chrono::seconds(5)) break;
    ReadSome(10);
  }
  done_ = true;
  return status_;
}

int Process::Finish(std::chrono::milliseconds timeout) { return ExitCode(Wait(timeout)); }

int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A child ended by SIGKILL, 9, gives 137, as a shell reports it.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace node::testing
