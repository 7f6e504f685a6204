#include <node/base/write_all.h>

#include <limits.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <node/base/monotonic.h>

namespace node::base {
namespace {

// Pieces handed to one writev call; more are written by the calls that follow.
constexpr int kMaxPieces = 16;

// writev(2) and poll(2), but no cancellation points (write_all_internal::Write).
ssize_t Writev(int fd, const iovec* iov, int count) {
  using write_all_internal::Checked;
  return Checked(write_all_internal::Syscall3(SYS_writev, fd, reinterpret_cast<long>(iov), count));
}
int Poll(pollfd* fds, nfds_t count, int timeout_ms) {
  using write_all_internal::Checked;
  return static_cast<int>(Checked(write_all_internal::Syscall3(
      SYS_poll, reinterpret_cast<long>(fds), static_cast<long>(count), timeout_ms)));
}

// Waits until `fd` takes bytes or `deadline_ns` passes (-1: no bound). Returns 0,
// ETIMEDOUT, or the errno of a poll that failed.
int AwaitRoom(int fd, std::int64_t deadline_ns) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline_ns >= 0) {
      const std::int64_t left = deadline_ns - MonotonicNs();
      if (left <= 0) return ETIMEDOUT;
      // Rounded up, so the wait never ends just before the deadline and spins.
      timeout_ms = static_cast<int>(std::min<std::int64_t>((left + 999999) / 1000000, INT_MAX));
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = Poll(&p, 1, timeout_ms);
    if (n > 0) return 0;  // room, or an error condition that the write will report
    if (n < 0 && errno != EINTR) return errno;
  }
}

// The wait's deadline on the monotonic clock in nanoseconds, or -1 for no bound.
std::int64_t DeadlineNs(WriteWait wait) {
  if (!wait.bounded()) return -1;
  const auto left = wait.deadline() - WriteWait::Clock::now();
  return MonotonicNs() + std::max<std::int64_t>(
                             0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
}

}  // namespace

int WriteAll(int fd, std::span<const std::string_view> pieces, WriteWait wait) {
  if (fd < 0) return EBADF;  // poll would skip it and wait out the deadline
  const std::int64_t deadline_ns = DeadlineNs(wait);
  size_t first = 0;   // the first piece not yet written whole
  size_t offset = 0;  // how much of it is written
  for (;;) {
    while (first < pieces.size() && offset == pieces[first].size()) {
      ++first;
      offset = 0;
    }
    if (first == pieces.size()) return 0;
    // What remains, at most PIPE_BUF bytes of it under a deadline.
    iovec iov[kMaxPieces];
    int count = 0;
    size_t budget = deadline_ns >= 0 ? PIPE_BUF : SIZE_MAX;
    for (size_t i = first; i < pieces.size() && count < kMaxPieces && budget > 0; ++i) {
      const size_t skip = i == first ? offset : 0;
      const size_t size = std::min(pieces[i].size() - skip, budget);
      if (size == 0) continue;
      iov[count++] = iovec{const_cast<char*>(pieces[i].data() + skip), size};
      budget -= size;
    }
    if (deadline_ns >= 0) {
      if (const int err = AwaitRoom(fd, deadline_ns)) return err;
    }
    // One piece goes by write: writev costs more per call for the same bytes.
    const ssize_t n = count == 1 ? write_all_internal::Write(fd, iov[0].iov_base, iov[0].iov_len)
                                 : Writev(fd, iov, count);
    if (n > 0) {
      for (size_t done = static_cast<size_t>(n); done > 0;) {
        const size_t step = std::min(done, pieces[first].size() - offset);
        offset += step;
        done -= step;
        if (offset == pieces[first].size()) {
          ++first;
          offset = 0;
        }
      }
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int err = AwaitRoom(fd, deadline_ns)) return err;
  }
}

int WriteAll(int fd, std::string_view data, WriteWait wait) {
  return WriteAll(fd, std::span<const std::string_view>(&data, 1), wait);
}

namespace write_all_internal {

int WriteAfter(int fd, std::string_view data, ssize_t written) {
  // An empty buffer is written as the loop writes it: at once, whatever the
  // descriptor's state, unless it is no descriptor at all.
  if (data.empty()) return fd < 0 ? EBADF : 0;
  if (written < 0) {
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
  } else {
    // A write that took nothing is made again by the loop, which reports it.
    data.remove_prefix(static_cast<size_t>(written));
  }
  return WriteAll(fd, std::span<const std::string_view>(&data, 1), WriteWait::Forever());
}

}  // namespace write_all_internal

}  // namespace node::base
