#include <node/base/process_exit.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <node/base/exit_deadline.h>

// Present only when a sanitizer runtime with leak checking is linked in.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace node::base {
namespace {

std::atomic<void (*)()> exitWait{nullptr};

}  // namespace

void SetExitWait(void (*wait)()) { exitWait.store(wait); }

void ExitProcess(int status) {
  if (void (*wait)() = exitWait.load()) wait();
  {
    // A flush that blocks past the bound (a full pipe nobody reads) is cut by ending
    // the process with the same status, writing nothing more.
    const ExitDeadline bound = ExitDeadline::Arm(kExitFlushBound, {}, status);
    std::fflush(nullptr);
  }
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  EndProcessNow(status);
}

void EndProcessNow(int status) { ::_exit(status); }

}  // namespace node::base
