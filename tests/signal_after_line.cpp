// Runs a program as a supervisor does that stops it as soon as it reads a line:
//
//   signal_after_line PROGRAM ARG...
//
// sends PROGRAM SIGTERM the moment the write(2) or writev(2) that puts "\tapp
// started\t" on its standard error has returned, before it runs another
// instruction, without the luck of a timing. The program's main thread runs under
// ptrace, stopped at each system call, and its standard error is a pipe read here
// and passed on to this program's own: at the stop after a write to it, the bytes
// written are in the pipe. Once the signal is sent, the program runs on untraced.
// Exits with the program's status, or 128 + the signal that ended it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kLine = "\tapp started\t";

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::_Exit(125);
}

// Reads what the pipe holds now, passes it on to standard error and appends it to
// `seen`; with `wait`, waits for the writing end to close. Returns false at the end.
bool Drain(int fd, std::string& seen, bool wait) {
  char buf[65536];
  for (;;) {
    if (!wait) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return true;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("read");
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(STDERR_FILENO, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno != EINTR) break;  // the reader is gone: keep draining
      if (w > 0) off += w;
    }
    seen.append(buf, static_cast<size_t>(n));
  }
}

// Whether the program, stopped at a system call, is at the exit of a write or
// writev to standard error. At a call's entry its result register holds -ENOSYS.
bool AtWriteToStderrExit(pid_t pid) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) Fail("ptrace(GETREGS)");
  return static_cast<long>(regs.rax) != -ENOSYS &&
         (regs.orig_rax == SYS_write || regs.orig_rax == SYS_writev) && regs.rdi == STDERR_FILENO;
}

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 128 + WTERMSIG(wait_status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM ARG...\n", argv[0]);
    return 125;
  }
  // The stops of the program are waited for together with its output, so that an
  // output larger than the pipe holds never keeps it from reaching its next stop.
  sigset_t child_signal, mask;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &child_signal, &mask) != 0) Fail("sigprocmask");
  const int child_fd = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  if (child_fd < 0) Fail("signalfd");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) Fail("pipe2");
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) Fail("ptrace(TRACEME)");
    ::execv(argv[1], argv + 1);
    Fail("execv");
  }
  ::close(pipe_fds[1]);
  int out = pipe_fds[0];
  std::string seen;

  // The program's next stop or its end, its output passed on meanwhile.
  const auto next = [&] {
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return status;
      if (got < 0) Fail("waitpid");
      pollfd p[2] = {{out, POLLIN, 0}, {child_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) Fail("poll");
      if (p[0].revents != 0 && !Drain(out, seen, false)) out = -1;  // polled no more
      signalfd_siginfo info;
      while (::read(child_fd, &info, sizeof info) > 0) {
      }
    }
  };

  // The first stop is the exec's.
  int status = next();
  if (!WIFSTOPPED(status)) return StatusOf(status);
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
    Fail("ptrace(SETOPTIONS)");
  }
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver)) != 0) {
      Fail("ptrace(SYSCALL)");
    }
    deliver = 0;
    status = next();
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      // Ended before the line was written.
      if (out >= 0) Drain(out, seen, true);
      return StatusOf(status);
    }
    const int sig = WSTOPSIG(status);
    if (sig != (SIGTRAP | 0x80)) {
      deliver = sig;  // a signal for the program: delivered as it would have been
      continue;
    }
    if (!AtWriteToStderrExit(pid)) continue;
    if (out >= 0) Drain(out, seen, false);
    if (seen.find(kLine) == std::string::npos) continue;
    // Pending when the program resumes: it is delivered before the next instruction.
    if (::kill(pid, SIGTERM) != 0) Fail("kill");
    if (::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0) Fail("ptrace(DETACH)");
    break;
  }
  if (out >= 0) Drain(out, seen, true);
  if (::waitpid(pid, &status, 0) != pid) Fail("waitpid");
  return StatusOf(status);
}
