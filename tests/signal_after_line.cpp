// Preloaded into the node (LD_PRELOAD) by the fault tests: sends the process SIGTERM
// the moment the write of the "app started" entry to standard error has returned,
// as a supervisor does that signals once it has read the line, without the luck of
// its timing.
#include <dlfcn.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

namespace {

constexpr std::string_view kLine = "\tapp started\t";
std::atomic<bool> sent{false};

void AfterWrite(int fd, std::string_view data, ssize_t written) {
  if (fd != STDERR_FILENO || written <= 0 || data.find(kLine) == std::string_view::npos) return;
  if (!sent.exchange(true)) ::kill(::getpid(), SIGTERM);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  const ssize_t n = real(fd, buf, count);
  AfterWrite(fd, std::string_view(static_cast<const char*>(buf), count), n);
  return n;
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  using Writev = ssize_t (*)(int, const struct iovec*, int);
  static const auto real = reinterpret_cast<Writev>(::dlsym(RTLD_NEXT, "writev"));
  const ssize_t n = real(fd, iov, count);
  for (int i = 0; i < count; ++i) {
    AfterWrite(fd, std::string_view(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len), n);
  }
  return n;
}
