// Writing a whole buffer to a descriptor, with the waiting rule the caller chooses.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <span>
#include <string_view>

namespace node::base {

// How WriteAll waits while a descriptor can take no more bytes.
class WriteWait {
 public:
  using Clock = std::chrono::steady_clock;

  // Waits as long as it takes: a non-blocking descriptor that is full is polled
  // without bound, a blocking one blocks in write.
  static WriteWait Forever() { return WriteWait(Clock::time_point::max()); }
  // Gives up at `deadline` on the monotonic clock. Before each write it waits, at
  // most until the deadline, for the descriptor to take bytes, then writes at most
  // PIPE_BUF of them, so a pipe or terminal in blocking mode never holds it past the
  // deadline. A deadline already past makes attempts that never wait.
  static WriteWait Until(Clock::time_point deadline) { return WriteWait(deadline); }

  bool bounded() const { return deadline_ != Clock::time_point::max(); }
  Clock::time_point deadline() const { return deadline_; }

 private:
  explicit WriteWait(Clock::time_point deadline) : deadline_(deadline) {}
  Clock::time_point deadline_;
};

// Writes all of `data` to `fd`: continues after a short write, retries a call that a
// signal interrupted, and waits as `wait` says while the descriptor is full. Returns
// 0 when every byte was written, otherwise the errno of the failure (ETIMEDOUT when
// the deadline passed first; EIO for a write that took nothing). What was written
// before a failure stays written.
//
// Async-signal-safe: it allocates nothing and makes only the write, writev and poll
// system calls, and reads the monotonic clock. SIGPIPE is left to the caller: a pipe
// without reader raises it as any write does.
//
// No cancellation point: the system calls are made directly, not through the C
// library's wrappers, so a thread cancelled (pthread_cancel) while it writes, or
// waits to write, finishes the whole buffer first and is cancelled at its next
// cancellation point; a caller that holds a lock or writes an entry is never
// unwound from inside the write. For the same reason a wrapper of write or writev
// interposed in the C library (LD_PRELOAD) does not see these writes.
[[nodiscard]] int WriteAll(int fd, std::string_view data, WriteWait wait);

// Only for WriteAll and its implementation.
namespace write_all_internal {

// The system call `number` with three arguments, made here rather than through the
// C library: its result, or -errno.
inline long Syscall3(long number, long a, long b, long c) {
#if defined(__x86_64__)
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(number), "D"(a), "S"(b), "d"(c)
               : "rcx", "r11", "memory");
  return result;
#else
  const long result = ::syscall(number, a, b, c);
  return result == -1 ? -errno : result;
#endif
}

// A system call's result as the C library's wrappers return it: -1 with errno set
// for -errno.
inline long Checked(long result) {
  if (__builtin_expect(result < 0, 0)) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

// write(2), but no cancellation point.
inline ssize_t Write(int fd, const void* data, size_t size) {
  return Checked(Syscall3(SYS_write, fd, reinterpret_cast<long>(data), static_cast<long>(size)));
}

// The ways of writing a buffer past the first write.
int WriteAfter(int fd, std::string_view data, ssize_t written);

}  // namespace write_all_internal

// WriteAll without a deadline (WriteWait::Forever). The first write, which most
// often takes the whole buffer, is made here, inline; a short, interrupted or failed
// one is continued or reported out of line.
[[nodiscard]] inline int WriteAll(int fd, std::string_view data) {
  const ssize_t written = write_all_internal::Write(fd, data.data(), data.size());
  if (__builtin_expect(written == static_cast<ssize_t>(data.size()), 1)) return 0;
  return write_all_internal::WriteAfter(fd, data, written);
}

// Writes all of `pieces`, one after another, as WriteAll writes one buffer (same
// continuation, waiting, results and async-signal safety), handing every piece that
// remains to each call (writev): an output that takes it all gets the pieces in one
// call, as one buffer, without their being copied together first.
[[nodiscard]] int WriteAll(int fd, std::span<const std::string_view> pieces,
                           WriteWait wait = WriteWait::Forever());

}  // namespace node::base
