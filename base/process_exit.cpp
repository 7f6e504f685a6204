#include <node/base/process_exit.h>

#include <unistd.h>

// Present only when a sanitizer runtime with leak checking is linked in.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace node::base {

void ExitNow(int status) {
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  ::_exit(status);
}

}  // namespace node::base
