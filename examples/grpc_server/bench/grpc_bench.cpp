// grpc_bench: grpc_node against the bare server, each started and measured in turn
// (node, bare, bare, node, ...) so that a drift of the machine's speed meets both.
//
//   grpc_bench --node PATH --config FILE --bare PATH [--starts N] [--rounds N]
//              [--seconds S] [--threads N] [--tls DIR]
//
// With --tls both servers serve TLS with DIR/server.crt and DIR/server.key (the
// node's configuration must name them), and the clients trust DIR/ca.crt.
//
// Start-up: from just before the program is executed until it reports the server
// bound: "app started" for the node (its component has bound every address by then),
// "serving" for the bare server. `--starts` of each (20).
//
// Throughput: health Check round trips per second from `--threads` client threads
// (16), each with a connection of its own and one call at a time, for `--seconds`
// (1) after half a second of warm-up; `--rounds` of each (20), both servers running
// side by side, measured in turn (node, bare, bare, node, ...).
//
// Each line gives the median of each side, the ratio node / bare of the medians, and
// the median of the ratios of the pairs run back to back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "health.grpc.pb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string node, config, bare, tls;
  int starts = 20, rounds = 20, threads = 16;
  double seconds = 1;
};

// A server program running with its standard error on a pipe read here.
class Server {
 public:
  // Starts `argv` and reads its standard error until a line holds `ready`.
  Server(const std::vector<std::string>& argv, std::string_view ready) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const int err = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
    if (err != 0) throw std::runtime_error("can't start " + argv[0]);
    for (;;) {
      const std::size_t line = output_.find(ready);
      if (line != std::string::npos && output_.find('\n', line) != std::string::npos) break;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error(argv[0] + " ended before it was ready:\n" + output_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
    startup_ = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
    ::close(fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The node takes its exit signals only once "app started" is out: one that comes
    // sooner ends it by the signal's default action, which is no fault.
    const bool terminated = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    if (!terminated && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      std::fprintf(stderr, "grpc_bench: a server ended with wait status %d\n", status);
    }
  }
  double Startup() const { return startup_; }
  // The first address after `marker` in the output, up to a quote, space or line end.
  std::string AddressAfter(std::string_view marker) const {
    const std::size_t at = output_.find(marker);
    if (at == std::string::npos) throw std::runtime_error("no address in:\n" + output_);
    const std::size_t from = at + marker.size();
    return output_.substr(from, output_.find_first_of("\" \n", from) - from);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  double startup_ = 0;
};

std::unique_ptr<Server> StartNode(const Options& o) {
  return std::make_unique<Server>(std::vector<std::string>{o.node, "-c", o.config}, "app started");
}
std::unique_ptr<Server> StartBare(const Options& o) {
  std::vector<std::string> argv{o.bare, "127.0.0.1:0"};
  if (!o.tls.empty()) {
    argv.push_back(o.tls + "/server.crt");
    argv.push_back(o.tls + "/server.key");
  }
  return std::make_unique<Server>(argv, "serving ");
}
std::string NodeAddress(const Server& s) { return s.AddressAfter("\"listenAddrs\": \""); }
std::string BareAddress(const Server& s) { return s.AddressAfter("serving "); }

double RoundTripsPerSecond(const std::string& addr, const Options& o) {
  std::atomic<bool> counting{false}, stop{false};
  std::vector<long> counts(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
      std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
      if (!o.tls.empty()) {
        std::ifstream in(o.tls + "/ca.crt");
        std::ostringstream ca;
        ca << in.rdbuf();
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = ca.str();
        credentials = grpc::SslCredentials(options);
        args.SetSslTargetNameOverride("localhost");
      }
      auto stub =
          grpc::health::v1::Health::NewStub(grpc::CreateCustomChannel(addr, credentials, args));
      grpc::health::v1::HealthCheckRequest req;
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        grpc::ClientContext ctx;
        grpc::health::v1::HealthCheckResponse resp;
        if (!stub->Check(&ctx, req, &resp).ok()) throw std::runtime_error("a Check failed");
        if (counting.load(std::memory_order_relaxed)) ++n;
      }
      counts[static_cast<std::size_t>(t)] = n;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  counting = true;
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  counting = false;
  const double span = std::chrono::duration<double>(Clock::now() - from).count();
  stop = true;
  for (std::thread& t : threads) t.join();
  long total = 0;
  for (long n : counts) total += n;
  return static_cast<double>(total) / span;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of a[i] / b[i]: each pair ran back to back, so a drift of the
// machine's speed between pairs cancels out.
double MedianRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i] / b[i]);
  return Median(ratios);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--node")
      o.node = value;
    else if (flag == "--config")
      o.config = value;
    else if (flag == "--bare")
      o.bare = value;
    else if (flag == "--starts")
      o.starts = std::atoi(value);
    else if (flag == "--rounds")
      o.rounds = std::atoi(value);
    else if (flag == "--threads")
      o.threads = std::atoi(value);
    else if (flag == "--seconds")
      o.seconds = std::atof(value);
    else if (flag == "--tls")
      o.tls = value;
    else
      throw std::runtime_error("unknown option " + std::string(flag));
  }
  if (o.node.empty() || o.config.empty() || o.bare.empty() || o.starts < 1 || o.rounds < 1 ||
      o.threads < 1 || o.seconds <= 0) {
    throw std::runtime_error(
        "usage: grpc_bench --node PATH --config FILE --bare PATH [--starts N] [--rounds N] "
        "[--seconds S] [--threads N] [--tls DIR]");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) try {
  const Options o = Parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<double> nodeStart, bareStart;
  // Pairs alternate which side goes first (node, bare, bare, node, ...), so that
  // neither always runs right after the other.
  for (int i = 0; i < o.starts; ++i) {
    if (i % 2 == 0) {
      nodeStart.push_back(StartNode(o)->Startup());
      bareStart.push_back(StartBare(o)->Startup());
    } else {
      bareStart.push_back(StartBare(o)->Startup());
      nodeStart.push_back(StartNode(o)->Startup());
    }
  }
  const double ns = Median(nodeStart), bs = Median(bareStart);
  std::printf(
      "exec to server bound%s, median of %d   node %.2f ms   bare %.2f ms   ratio %.3f   "
      "pairwise ratio %.3f\n",
      o.tls.empty() ? "" : " with TLS", o.starts, ns * 1e3, bs * 1e3, ns / bs,
      MedianRatio(nodeStart, bareStart));

  std::vector<double> nodeRate, bareRate;
  // Both servers run side by side, idle while the other is measured, and the
  // rounds alternate in short slices: the pairs meet the same machine.
  const auto node = StartNode(o);
  const auto bare = StartBare(o);
  const std::string nodeAddr = NodeAddress(*node), bareAddr = BareAddress(*bare);
  for (int r = 0; r < o.rounds; ++r) {
    if (r % 2 == 0) {
      nodeRate.push_back(RoundTripsPerSecond(nodeAddr, o));
      bareRate.push_back(RoundTripsPerSecond(bareAddr, o));
    } else {
      bareRate.push_back(RoundTripsPerSecond(bareAddr, o));
      nodeRate.push_back(RoundTripsPerSecond(nodeAddr, o));
    }
  }
  const double nr = Median(nodeRate), br = Median(bareRate);
  std::printf(
      "health round trips/s%s, %d threads, median of %d   node %.0f   bare %.0f   ratio %.3f   "
      "pairwise ratio %.3f\n",
      o.tls.empty() ? "" : " over TLS", o.threads, o.rounds, nr, br, nr / br,
      MedianRatio(nodeRate, bareRate));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "grpc_bench: %s\n", e.what());
  return 1;
}
