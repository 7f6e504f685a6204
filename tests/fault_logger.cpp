// Logs from many threads at once through the node's logger, for the fault tests.
//
//   fault_logger threads T N       T threads, each N entries "entry" with the
//                                  fields thread and seq, all started together
//   fault_logger large T N SIZE    T threads, each N entries whose message is
//                                  "big T S " and SIZE payload bytes
//   fault_logger cancel            a thread whose entry waits for room on a full
//                                  pipe is cancelled (pthread_cancel); the pipe is
//                                  then drained, the main thread logs an entry, and
//                                  what the pipe took after the filling is passed on
//                                  to standard error; standard output tells how
//                                  the thread ended
//
// SIGUSR1 is caught without SA_RESTART, so that a test may interrupt the writes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <node/app/logger/log.h>

namespace {

void Ignore(int) {}

std::atomic<pid_t> writer_tid{0};
std::atomic<bool> writer_logged{false};

// A frame of its own, so that its temporaries are gone (and the sanitizer's marks of
// them on the stack cleared) before the thread is cancelled.
__attribute__((noinline)) void LogCancelledEntry(const node::logger::Logger& log) {
  log.Info("cancelled " + std::string(1500, 'p'));
}

void* CancelledWriter(void* log) {
  writer_tid.store(::gettid());
  LogCancelledEntry(*static_cast<const node::logger::Logger*>(log));
  writer_logged.store(true);
  for (;;) ::pause();  // a cancellation point
}

// Whether thread `tid` of this process is in write(2) to descriptor 2.
bool WritesToStderr(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.rfind("1 0x2 ", 0) == 0;
}

// Whether thread `tid` of this process has no signal waiting for it.
bool NoSignalPending(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigPnd:", 0) == 0) return line.find_first_not_of("0", 8) == std::string::npos;
  }
  return false;
}

// Appends to `out` what `fd` holds, waiting up to `timeout_ms` for the first bytes.
void ReadAvailable(int fd, std::string& out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0) {
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
    timeout_ms = 0;
  }
}

int Cancel(const node::logger::Logger& log) {
  const int real_stderr = ::dup(STDERR_FILENO);
  int fds[2];
  if (real_stderr < 0 || ::pipe(fds) != 0) return 3;
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  // Filled to the last byte, without waiting.
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  size_t filled = 0;
  while (::write(STDERR_FILENO, ".", 1) == 1) ++filled;
  ::fcntl(STDERR_FILENO, F_SETFL, flags);

  pthread_t writer;
  if (::pthread_create(&writer, nullptr, CancelledWriter,
                       const_cast<node::logger::Logger*>(&log)) != 0) {
    return 3;
  }
  while (writer_tid.load() == 0 || !WritesToStderr(writer_tid.load())) ::usleep(1000);
  ::pthread_cancel(writer);
  // Nothing is read until the cancellation has had its effect on the write: if it is
  // acted on in the write, the signal that carries it ends the write before the
  // pipe has room. So the reading starts once the writer has ended, or has no signal
  // waiting for it and still writes.
  void* result = nullptr;
  const auto joined = [&] { return ::pthread_tryjoin_np(writer, &result) == 0; };
  const pid_t tid = writer_tid.load();
  bool ended = joined();
  while (!ended && !(NoSignalPending(tid) && WritesToStderr(tid))) {
    ::usleep(1000);
    ended = joined();
  }
  std::string taken;
  while (!ended) {
    ReadAvailable(fds[0], taken, 10);
    ended = joined();
  }
  ReadAvailable(fds[0], taken, 0);
  log.Info("after the cancel");
  ReadAvailable(fds[0], taken, 0);

  ::dup2(real_stderr, STDERR_FILENO);
  if (taken.size() < filled || taken.find_first_not_of('.') < filled) return 4;
  taken.erase(0, filled);
  std::fputs(taken.c_str(), stderr);
  std::printf("writer %s, %s\n", result == PTHREAD_CANCELED ? "cancelled" : "returned",
              writer_logged.load() ? "after its entry" : "within it");
  return 0;
}

// The payload byte of entry `seq` of thread `thread` (also used by the test).
char PayloadByte(unsigned thread, unsigned seq) {
  return static_cast<char>('a' + (thread * 7 + seq) % 26);
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action = {};
  action.sa_handler = Ignore;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);

  if (argc == 2 && std::string(argv[1]) == "cancel") return Cancel(node::logger::NewNamed("fault"));
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
  const unsigned entries = static_cast<unsigned>(std::atoi(argv[3]));
  const std::size_t size = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 0;
  const node::logger::Logger log = node::logger::NewNamed("fault");

  std::latch start(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      const std::string thread = std::to_string(t);
      for (unsigned i = 0; i < entries; ++i) {
        if (mode == "threads") {
          const std::string seq = std::to_string(i);
          log.Info("entry",
                   {node::logger::String("thread", thread), node::logger::String("seq", seq)});
        } else {
          std::string message = "big " + thread + " " + std::to_string(i) + " ";
          message.append(size, PayloadByte(t, i));
          log.Info(message);
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  return 0;
}
