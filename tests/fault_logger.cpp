// Logs from many threads at once through the node's logger, for the fault tests.
//
//   fault_logger threads T N       T threads, each N entries "entry" with the
//                                  fields thread and seq, all started together
//   fault_logger large T N SIZE    T threads, each N entries whose message is
//                                  "big T S " and SIZE payload bytes
//
// SIGUSR1 is caught without SA_RESTART, so that a test may interrupt the writes.
#include <signal.h>

#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <node/app/logger/log.h>

namespace {

void Ignore(int) {}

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
