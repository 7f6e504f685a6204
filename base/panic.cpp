#include <node/base/panic.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include <node/base/stack_trace.h>

namespace node::base {
namespace {

void WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

__attribute__((noinline)) void Panic(std::string_view message) {
  std::string report = "panic: ";
  report += message;
  report += "\n\n";
  report += StackTrace(1);
  report += '\n';
  WriteAll(report);
  ::_exit(2);
}

}  // namespace node::base
