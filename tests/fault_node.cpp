// Programs built on the node's parts, for the fault tests of shutdown and exit.
//
//   fault_node hung-close [blocked|stalled]
//                                     arms a close watchdog of 200 ms and hangs in a
//                                     read, as a Close that never returns; with
//                                     "blocked", every signal is blocked first, as a
//                                     daemon that waits with sigwait does; with
//                                     "stalled", standard error (a pipe the test does
//                                     not read) is filled first, so it takes nothing
//   fault_node busy-exit ARGS...      the node (node::Main with ARGS) with a
//                                     component whose Run starts 8 threads that log
//                                     200 KiB entries without pause
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <node/app/component.h>
#include <node/app/logger/log.h>
#include <node/app/watchdog.h>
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

// Library threads that log large entries for as long as the process lives.
class BusyLoggers : public node::app::ComponentRunnable {
 public:
  node::base::Error Init(node::base::Context, node::app::App&) override { return {}; }
  std::string Name() const override { return "busy"; }
  node::base::Error Run(node::base::Context) override {
    for (int t = 0; t < 8; ++t) {
      std::thread([t] {
        const node::logger::Logger log = node::logger::NewNamed("busy");
        const std::string payload(200 * 1024, static_cast<char>('a' + t));
        for (;;) log.Info(payload);
      }).detach();
    }
    return {};
  }
  node::base::Error Close(node::base::Context) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "hung-close") == 0) {
    const char* how = argc >= 3 ? argv[2] : "";
    HangInClose(std::strcmp(how, "blocked") == 0, std::strcmp(how, "stalled") == 0);
  }
  if (argc >= 2 && std::strcmp(argv[1], "busy-exit") == 0) {
    static BusyLoggers busy;
    argv[1] = argv[0];
    return node::Main(argc - 1, argv + 1, {&busy});
  }
  return 2;
}
