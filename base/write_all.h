// Writing a whole buffer to a descriptor, with the waiting rule the caller chooses.
#pragma once

#include <unistd.h>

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
// Async-signal-safe: it allocates nothing and calls only write, writev, poll and
// clock_gettime. SIGPIPE is left to the caller: a pipe without reader raises it as
// any write does.
[[nodiscard]] int WriteAll(int fd, std::string_view data, WriteWait wait);

// The ways of writing a buffer past the first write; only for WriteAll below.
namespace write_all_internal {
int WriteAfter(int fd, std::string_view data, ssize_t written);
}

// WriteAll without a deadline (WriteWait::Forever). The first write, which most
// often takes the whole buffer, is made here, inline; a short, interrupted or failed
// one is continued or reported out of line.
[[nodiscard]] inline int WriteAll(int fd, std::string_view data) {
  const ssize_t written = ::write(fd, data.data(), data.size());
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
