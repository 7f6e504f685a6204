// heartbeat: a node with one component of its own. node::Main gives it the node's
// whole life: the options -c, -v and -h, the configuration registered first as
// "config", then the heartbeat; Start, "app started", SIGINT, SIGTERM or SIGQUIT, and
// Close under the 60-second deadline. HEARTBEAT_INTERVAL_MS sets the interval.
#include <cstdio>
#include <cstdlib>

#include <node/main.h>
#include "heartbeat.h"

int main(int argc, char** argv) {
  const auto interval = heartbeat::ParseInterval(std::getenv("HEARTBEAT_INTERVAL_MS"));
  if (!interval) {
    std::fprintf(stderr, "HEARTBEAT_INTERVAL_MS: want a positive number of milliseconds\n");
    return 2;
  }
  // Components are created and kept by their owner; Main ends the process itself.
  heartbeat::Heartbeat beat(*interval);
  return node::Main(argc, argv, {&beat});
}
