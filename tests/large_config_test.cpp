// A configuration file of some hundred megabytes (NODE_FAULT_CONFIG_MB, 300 by
// default) of listen addresses: it loads whole, the node reaches "app started" and
// shuts down in order. Records the load time and the node's peak resident size.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <node/tests/support/process.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

std::string Address(size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "10.%zu.%zu.%zu:%zu", (i >> 16) & 255, (i >> 8) & 255, i & 255,
                1024 + i % 60000);
  return text;
}

long PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

TEST(FaultConfig, HundredsOfMegabytesLoad) {
  const char* mb_env = std::getenv("NODE_FAULT_CONFIG_MB");
  const size_t megabytes = mb_env != nullptr ? std::strtoul(mb_env, nullptr, 10) : 300;
  TempDir dir;
  const std::string path = dir.path() + "/config.yml";
  size_t addresses = 0, bytes = 0;
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    bytes += std::fprintf(f, "velomar:\n  swarmKey: k\ngrpcServer:\n  listenAddrs:\n");
    while (bytes < megabytes << 20)
      bytes += std::fprintf(f, "    - %s\n", Address(addresses++).c_str());
    ASSERT_EQ(std::fclose(f), 0);
  }

  const auto start = std::chrono::steady_clock::now();
  Process node({NODE_BINARY, "-c", path});
  size_t searched = 0;  // only what arrived since the last look is searched
  const auto until = start + 600s;
  while (node.err().find("\tapp started\t", searched) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no \"app started\"";
    searched = node.err().size() > 16 ? node.err().size() - 16 : 0;
    const size_t before = node.err().size();
    node.ReadSome(100);
    if (node.err().size() == before && ::kill(node.pid(), 0) != 0) FAIL() << "the node ended";
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss = PeakRssKiB(node.pid());
  // The exit signals are caught from right after "app started" on.
  ASSERT_TRUE(node.WaitForCaught(SIGTERM, 20s));
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Finish(120s), 0);

  // The dump holds every address, in file order.
  const std::string& log = node.err();
  const size_t open = log.find("{{******} {[");
  ASSERT_NE(open, std::string::npos);
  const size_t close = log.find("]}}", open);
  ASSERT_NE(close, std::string::npos);
  const std::string_view list = std::string_view(log).substr(open + 12, close - open - 12);
  EXPECT_EQ(static_cast<size_t>(std::count(list.begin(), list.end(), ' ')) + 1, addresses);
  EXPECT_TRUE(list.starts_with(Address(0) + " "));
  EXPECT_TRUE(list.ends_with(" " + Address(addresses - 1)));

  std::printf("config of %zu MiB, %zu addresses: app started after %.2f s, peak RSS %ld MiB\n",
              bytes >> 20, addresses, seconds, rss / 1024);
  RecordProperty("megabytes", static_cast<int>(bytes >> 20));
  RecordProperty("addresses", static_cast<int>(addresses));
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f", seconds);
  RecordProperty("seconds", shown);
  RecordProperty("peak_rss_mib", static_cast<int>(rss / 1024));
}

}  // namespace
}  // namespace node::testing
