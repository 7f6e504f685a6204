#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace node::cmd {
namespace {

// The one-slot queue: 0 when empty. The pipe wakes the waiting main thread; the
// handler may run on any thread and does only async-signal-safe work.
std::atomic<int> g_slot{0};
int g_wake[2] = {-1, -1};

void OnExitSignal(int sig) {
  const int saved = errno;
  int empty = 0;
  if (g_slot.compare_exchange_strong(empty, sig)) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_wake[1], &byte, 1);
  }
  errno = saved;
}

// Moves `fd` above the standard descriptors: a node started with some of them
// closed must not have its log written into its own wake-up pipe.
int AboveStandard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

}  // namespace

void InstallExitSignals() {
  if (::pipe2(g_wake, O_CLOEXEC) != 0) return;
  g_wake[0] = AboveStandard(g_wake[0]);
  g_wake[1] = AboveStandard(g_wake[1]);
  struct sigaction action = {};
  action.sa_handler = OnExitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &action, nullptr);
}

int WaitExitSignal() {
  for (;;) {
    char byte;
    const ssize_t n = ::read(g_wake[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // Taking the signal out leaves the slot full, so that later signals are dropped.
    if (const int sig = g_slot.load()) return sig;
    if (n <= 0) ::pause();
  }
}

const char* SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
  }
  return "unknown signal";
}

}  // namespace node::cmd
