// heartbeat: a node with one component of its own. node::Main gives it the node's
// whole life: the options -c, -v, -h and its own -interval, the configuration
// (with its own section "heartbeat") registered first as "config", then the
// heartbeat; Start, "app started", SIGINT, SIGTERM or SIGQUIT, and Close under the
// 60-second deadline.
#include <chrono>

#include <node/main.h>
#include "heartbeat.h"

// Declared at set-up, before Main parses the command line.
const node::Option<std::chrono::nanoseconds> interval(
    "interval", std::chrono::nanoseconds(0),
    "heartbeat interval, over the configuration's heartbeat.interval");

int main(int argc, char** argv) {
  // Components are created and kept by their owner; Main ends the process itself.
  heartbeat::Heartbeat beat(*interval);
  return node::Main(argc, argv, {&beat});
}
