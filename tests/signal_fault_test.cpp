// Signals the node did not raise itself, sent by another process of the same user:
// they must not end it by anything but their default action. Figures recorded
// (RecordProperty) for docs/RELIABILITY.md.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <node/base/thread_dump.h>

namespace node {
namespace {

// The dump signal queued to this thread from a child process, as a thread-directed
// and as a process-directed signal, claiming to come from this process and carrying
// `value` as the slot to fill. Returns how many the kernel accepted.
int QueueForgedDumpSignals(void* value) {
  const pid_t self = ::getpid();
  const pid_t tid = ::gettid();
  const pid_t child = ::fork();
  if (child == 0) {
    int sent = 0;
    for (int code : {SI_QUEUE, SI_TKILL, SI_USER}) {
      siginfo_t info{};
      info.si_signo = base::ThreadDumpSignal();
      info.si_code = code;
      info.si_pid = self;
      info.si_uid = ::getuid();
      info.si_value.sival_ptr = value;
      sent += ::syscall(SYS_rt_tgsigqueueinfo, self, tid, info.si_signo, &info) == 0;
      sent += ::syscall(SYS_rt_sigqueueinfo, self, info.si_signo, &info) == 0;
    }
    ::_exit(sent);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(FaultSignals, ForgedDumpSignalFromAnotherProcessIsIgnored) {
  // The handler is installed by the first capture.
  std::string buf(1 << 16, '\0');
  ASSERT_GT(base::CaptureAllThreads(buf), 0u);

  sigset_t dump;
  sigemptyset(&dump);
  sigaddset(&dump, base::ThreadDumpSignal());
  int accepted = 0;
  for (std::uintptr_t value : {std::uintptr_t{1}, std::uintptr_t{0xdead0000}, ~std::uintptr_t{0}}) {
    // Held pending until they are all queued, then taken here, on unblocking.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &dump, nullptr), 0);
    const int sent = QueueForgedDumpSignals(reinterpret_cast<void*>(value));
    ASSERT_GT(sent, 0);
    accepted += sent;
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &dump, nullptr), 0);
  }
  // Still alive, and a capture still works.
  EXPECT_GT(base::CaptureAllThreads(buf), 0u);
  RecordProperty("signals", accepted);
}

}  // namespace
}  // namespace node
