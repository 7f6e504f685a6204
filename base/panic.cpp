/*
 * Joins message and stack trace into one text, so a single call writes it before the process ends.
 */
#include <node/base/panic.h>

#include <unistd.h>

#include <string>

#include <node/base/process_exit.h>
#include <node/base/stack_trace.h>
#include <node/base/write_all.h>

namespace node::base {

// Kept out of line so that StackTrace(1) skips exactly this frame.
__attribute__((noinline)) void Panic(std::string_view message) {
  std::string report = "panic: ";
  report += message;
  report += "\n\n";
  report += StackTrace(1);
  report += '\n';
  static_cast<void>(WriteAll(STDERR_FILENO, report));
  ExitProcess(2);
}

}  // namespace node::base
