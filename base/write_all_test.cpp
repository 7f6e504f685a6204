#include <node/base/write_all.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace node::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe whose writing end is full; `nonblocking` sets O_NONBLOCK on that end.
struct FullPipe {
  explicit FullPipe(bool nonblocking) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string chunk(4096, 'f');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) filled += chunk.size();
    if (!nonblocking) ::fcntl(fds[1], F_SETFL, 0);
    ::fcntl(fds[0], F_SETFL, 0);
  }
  ~FullPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
  size_t filled = 0;
};

TEST(WriteAll, WaitsForeverOnAFullNonBlockingPipeAndDeliversEveryByte) {
  FullPipe pipe(true);
  std::string data;
  for (int i = 0; data.size() < 256 * 1024; ++i) data += std::to_string(i) + ' ';
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    char buf[4096];
    while (got.size() < pipe.filled + data.size()) {
      const ssize_t n = ::read(pipe.fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(WriteAll(pipe.fds[1], data), 0);
  reader.join();
  EXPECT_EQ(got.substr(pipe.filled), data);
}

TEST(WriteAll, DeadlineEndsTheWaitOnAFullPipeBlockingOrNot) {
  for (const bool nonblocking : {true, false}) {
    FullPipe pipe(nonblocking);
    const auto start = Clock::now();
    EXPECT_EQ(WriteAll(pipe.fds[1], "late", WriteWait::Until(start + 100ms)), ETIMEDOUT)
        << nonblocking;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 1s);
  }
}

TEST(WriteAll, FailuresGiveTheirErrno) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  int broken[2];
  ASSERT_EQ(::pipe2(broken, O_CLOEXEC), 0);
  ::close(broken[0]);
  // SIGPIPE stays with the caller: blocked here, so the write reports EPIPE.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  struct Case {
    int fd;
    int err;
  } cases[] = {{full, ENOSPC}, {broken[1], EPIPE}, {-1, EBADF}};
  for (const auto& c : cases) {
    EXPECT_EQ(WriteAll(c.fd, "x"), c.err) << c.fd;
    EXPECT_EQ(WriteAll(c.fd, "x", WriteWait::Until(Clock::now() + 1s)), c.err) << c.fd;
  }
  timespec none{};
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(full);
  ::close(broken[1]);
}

// A pipe of one page whose reading end a thread drains, after a pause that lets the
// writer fill it and wait, into `received`.
class DrainedPipe {
 public:
  explicit DrainedPipe(bool nonblocking) {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    if (nonblocking) ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    reader_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      char buf[1000];  // reads shorter than the writes, so writes come back short
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
        received.append(buf, static_cast<size_t>(n));
    });
  }
  int fd() const { return fds_[1]; }
  // Closes the writing end and waits for the reader to see the end.
  std::string Finish() {
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    return received;
  }

  std::string received;

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
};

TEST(WriteAll, PiecesArriveWholeAndInOrder) {
  const std::string big(50000, 'b');
  const std::string_view pieces[] = {"head\t", "", big, "\ttail", "", "\n"};
  std::string expected;
  for (std::string_view p : pieces) expected += p;
  const auto far = WriteWait::Clock::now() + std::chrono::seconds(30);
  for (const bool nonblocking : {false, true}) {
    for (const WriteWait wait : {WriteWait::Forever(), WriteWait::Until(far)}) {
      DrainedPipe pipe(nonblocking);
      EXPECT_EQ(WriteAll(pipe.fd(), pieces, wait), 0);
      EXPECT_EQ(pipe.Finish(), expected) << "nonblocking " << nonblocking;
    }
  }
  // More pieces than one call hands on.
  std::vector<std::string_view> many(40, "0123456789");
  DrainedPipe pipe(false);
  EXPECT_EQ(WriteAll(pipe.fd(), many), 0);
  std::string joined;
  for (std::string_view p : many) joined += p;
  EXPECT_EQ(pipe.Finish(), joined);
}

TEST(WriteAll, DeadlineOnAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string big(20000, 'x');
  const std::string_view pieces[] = {"a", big};
  const auto start = WriteWait::Clock::now();
  EXPECT_EQ(WriteAll(fds[1], pieces, WriteWait::Until(start + std::chrono::milliseconds(50))),
            ETIMEDOUT);
  EXPECT_LT(WriteWait::Clock::now() - start, std::chrono::seconds(5));
  // What was written before the deadline stays written, from the first piece on.
  char buf[8] = {};
  EXPECT_EQ(::read(fds[0], buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ax");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace node::base
