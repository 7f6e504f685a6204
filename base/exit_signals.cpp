#include <node/base/exit_signals.h>

#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace node::base {
namespace {

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGQUIT};

// The one-slot queue: 0 when empty. The handler may run on any thread; it wakes the
// waiting thread through a semaphore, whose post is async-signal-safe and which,
// unlike a pipe, needs no descriptor.
std::atomic<int> g_slot{0};
sem_t g_wake;
std::atomic<void (*)()> g_on_first{nullptr};

void OnExitSignal(int sig) {
  const int saved = errno;
  int empty = 0;
  if (g_slot.compare_exchange_strong(empty, sig)) {
    if (void (*on_first)() = g_on_first.load()) on_first();
    ::sem_post(&g_wake);
  }
  errno = saved;
}

}  // namespace

void IgnoreOutputSignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void KeepOutOfCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0) == 0) return;
  // Refused (a seccomp filter that denies it): a soft core limit of one byte keeps
  // the cores out instead. A core file needs at least a page, and the kernel hands
  // no core to a core handler (core_pattern "|...") at exactly one.
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) return;
  core.rlim_cur = std::min<rlim_t>(core.rlim_max, 1);
  ::setrlimit(RLIMIT_CORE, &core);
}

void InstallExitSignals(void (*on_first)()) {
  ::sem_init(&g_wake, 0, 0);
  g_on_first.store(on_first);
  struct sigaction action = {};
  action.sa_handler = OnExitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigset_t exits;
  sigemptyset(&exits);
  for (int sig : kExitSignals) {
    ::sigaction(sig, &action, nullptr);
    sigaddset(&exits, sig);
  }
  // After the handlers, so that a signal pending from the inherited mask is queued
  // rather than taking its default action.
  ::pthread_sigmask(SIG_UNBLOCK, &exits, nullptr);
}

int WaitExitSignal() {
  for (;;) {
    // Interrupted by any other caught signal: wait again.
    if (::sem_wait(&g_wake) != 0) continue;
    if (const int sig = g_slot.load()) return sig;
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

}  // namespace node::base
