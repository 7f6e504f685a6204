// Programs built on the node's parts, for the fault tests of shutdown and exit.
//
//   fault_node hung-close [blocked|stalled]
//                                     arms a close watchdog of 200 ms and hangs in a
//                                     read, as a Close that never returns; with
//                                     "blocked", every signal is blocked first, as a
//                                     daemon that waits with sigwait does; with
//                                     "stalled", standard error (a pipe the test does
//                                     not read) is filled first, so it takes nothing
//   fault_node stopped-close          arms a process deadline of 300 ms ("shutdown
//                                     timeout") and a close watchdog of 200 ms, stops
//                                     itself (SIGSTOP) and hangs in a read once
//                                     continued: both are overdue when it runs again
//   fault_node held-close FIFO ARGS...
//                                     the node with a component whose Close reads the
//                                     FIFO until its writer closes it
//   fault_node printf ARGS...         the node with a component that printf's a line
//                                     in Run, left in stdio's buffer
//   fault_node busy-exit ARGS...      the node (node::Main with ARGS) with a
//                                     component whose Run starts 8 threads that log
//                                     200 KiB entries without pause
//   fault_node crowded-exit ARGS...   the same with 32 threads logging 1 MiB entries
//   fault_node data-file PATH ARGS... the node with a component that writes PATH:
//                                     "init\n" in Init, "close\n" in Close, through a
//                                     descriptor it keeps open between them
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <node/app/component.h>
#include <node/app/logger/log.h>
#include <node/app/watchdog.h>
#include <node/base/exit_deadline.h>
#include <node/main.h>

namespace {

using namespace std::chrono_literals;

// Fills standard error through a non-blocking writing end of its own.
void FillStderr() {
  const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ::_exit(3);
  const std::string chunk(4096, 's');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

[[noreturn]] void HangInClose(bool blocked, bool stalled) {
  if (stalled) FillStderr();
  if (blocked) {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }
  int never[2];
  if (::pipe(never) != 0) ::_exit(3);
  const node::app::Watchdog watchdog = node::app::Watchdog::Arm(200ms);
  char byte;
  for (;;) static_cast<void>(::read(never[0], &byte, 1));
}

[[noreturn]] void StoppedPastTheDeadlines() {
  const node::base::ExitDeadline backstop =
      node::base::ExitDeadline::Arm(300ms, "shutdown timeout\n");
  const node::app::Watchdog watchdog = node::app::Watchdog::Arm(200ms);
  ::raise(SIGSTOP);
  int never[2];
  if (::pipe(never) != 0) ::_exit(3);
  char byte;
  for (;;) static_cast<void>(::read(never[0], &byte, 1));
}

// A component whose Close lasts until the test lets it end: it reads a FIFO until
// the writer the test opened is closed.
class HeldClose : public node::app::ComponentRunnable {
 public:
  explicit HeldClose(const char* fifo) : fifo_(fifo) {}
  node::base::Error Init(node::base::Context, node::app::App&) override { return {}; }
  std::string Name() const override { return "held"; }
  node::base::Error Run(node::base::Context) override { return {}; }
  node::base::Error Close(node::base::Context) override {
    int fd;
    do {
      fd = ::open(fifo_, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return node::base::Error("can't open the fifo");
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
    return {};
  }

 private:
  const char* fifo_;
};

// A component that writes to standard output through stdio, as library code does.
class Printer : public node::app::ComponentRunnable {
 public:
  node::base::Error Init(node::base::Context, node::app::App&) override { return {}; }
  std::string Name() const override { return "printer"; }
  node::base::Error Run(node::base::Context) override {
    std::printf("printed by a component\n");
    return {};
  }
  node::base::Error Close(node::base::Context) override { return {}; }
};

// Library threads that log large entries for as long as the process lives.
class BusyLoggers : public node::app::ComponentRunnable {
 public:
  BusyLoggers(int threads, size_t entry_size) : threads_(threads), entry_size_(entry_size) {}
  node::base::Error Init(node::base::Context, node::app::App&) override { return {}; }
  std::string Name() const override { return "busy"; }
  node::base::Error Run(node::base::Context) override {
    for (int t = 0; t < threads_; ++t) {
      std::thread([t, size = entry_size_] {
        const node::logger::Logger log = node::logger::NewNamed("busy");
        const std::string payload(size, static_cast<char>('a' + t % 26));
        for (;;) log.Info(payload);
      }).detach();
    }
    return {};
  }
  node::base::Error Close(node::base::Context) override { return {}; }

 private:
  int threads_;
  size_t entry_size_;
};

// A component that keeps a file of its own open while the node runs.
class DataFile : public node::app::ComponentRunnable {
 public:
  explicit DataFile(const char* path) : path_(path) {}
  node::base::Error Init(node::base::Context, node::app::App&) override {
    fd_ = ::open(path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::write(fd_, "init\n", 5) != 5) return node::base::Error("can't write data");
    return {};
  }
  std::string Name() const override { return "data"; }
  node::base::Error Run(node::base::Context) override { return {}; }
  node::base::Error Close(node::base::Context) override {
    if (::write(fd_, "close\n", 6) != 6) return node::base::Error("can't write data");
    ::close(fd_);
    return {};
  }

 private:
  const char* path_;
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "hung-close") == 0) {
    const char* how = argc >= 3 ? argv[2] : "";
    HangInClose(std::strcmp(how, "blocked") == 0, std::strcmp(how, "stalled") == 0);
  }
  if (argc >= 2 && std::strcmp(argv[1], "stopped-close") == 0) StoppedPastTheDeadlines();
  if (argc >= 3 && std::strcmp(argv[1], "held-close") == 0) {
    static HeldClose held(argv[2]);
    argv[2] = argv[0];
    return node::Main(argc - 2, argv + 2, {&held});
  }
  if (argc >= 2 && std::strcmp(argv[1], "printf") == 0) {
    static Printer printer;
    argv[1] = argv[0];
    return node::Main(argc - 1, argv + 1, {&printer});
  }
  if (argc >= 2 && std::strcmp(argv[1], "busy-exit") == 0) {
    static BusyLoggers busy(8, 200 * 1024);
    argv[1] = argv[0];
    return node::Main(argc - 1, argv + 1, {&busy});
  }
  if (argc >= 2 && std::strcmp(argv[1], "crowded-exit") == 0) {
    static BusyLoggers busy(32, 1024 * 1024);
    argv[1] = argv[0];
    return node::Main(argc - 1, argv + 1, {&busy});
  }
  if (argc >= 3 && std::strcmp(argv[1], "data-file") == 0) {
    static DataFile data(argv[2]);
    argv[2] = argv[0];
    return node::Main(argc - 2, argv + 2, {&data});
  }
  return 2;
}
