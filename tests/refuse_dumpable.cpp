// Preloaded into the node (LD_PRELOAD) by the fault tests: prctl refuses
// PR_SET_DUMPABLE with EPERM, as under a seccomp filter that denies it, and passes
// every other option on.
#include <errno.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

extern "C" int prctl(int option, ...) {
  va_list args;
  va_start(args, option);
  unsigned long values[4];
  for (unsigned long& value : values) value = va_arg(args, unsigned long);
  va_end(args);
  if (option == PR_SET_DUMPABLE) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_prctl, option, values[0], values[1], values[2], values[3]));
}
