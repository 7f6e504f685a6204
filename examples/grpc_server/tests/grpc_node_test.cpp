// grpc_node as its users meet it: started with a configuration file, asked over
// gRPC, stopped by a signal, judged by its log and exit status.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "health.grpc.pb.h"
#include "stalled_client.h"
#include "test_certificates.h"

namespace grpcnode::test {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Goes into each configuration as velomar.swarmKey; a text this distinctive can be searched for in
// the log to show that the node does not print it.
constexpr char kSwarmKey[] = "swarm-key-that-must-not-be-logged";

// A configuration file listing `addrs`, with `more` (keys of the grpcServer section,
// indented) after them, removed with this.
class ConfigFile {
 public:
  explicit ConfigFile(const std::vector<std::string>& addrs, const std::string& more = "") {
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps apart test programs running at once, the counter the files of one
    // program: two Nodes in a test read a configuration each.
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/grpc_node_test." +
            std::to_string(::getpid()) + "." + std::to_string(counter++) + ".yml";
    std::ofstream out(path_);
    out << "velomar:\n  swarmKey: " << kSwarmKey << "\ngrpcServer:\n  listenAddrs:\n";
    for (const std::string& addr : addrs) out << "    - \"" << addr << "\"\n";
    out << more;
  }
  ~ConfigFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  static inline int counter = 0;
  std::string path_;
};

// grpc_node on `addrs` (and the further grpcServer keys `more`), once it has written "app started"
// and catches SIGTERM (the node installs its signal handling right after that entry).
struct Node {
  explicit Node(const std::vector<std::string>& addrs, const std::string& more = "")
      : config(addrs, more), child({GRPC_NODE, "-c", config.Path()}) {
    // Without the second wait a SIGTERM could arrive before the handler is there and end the child
    // by the default action; Wait would then give nothing instead of 0.
    started = child.WaitForLog("app started", 10s) && child.WaitCatching(SIGTERM, 10s);
  }
  // The addresses of the "serving" entry, in configuration order.
  std::vector<std::string> Bound() const {
    static const std::regex serving(
        // The caller's folder is whatever the example's copy is called.
        "\tINFO\tgrpcServer\t[^\t/]+/grpc_server\\.cpp:[0-9]+\tserving\t"
        "\\{\"listenAddrs\": \"([^\"]*)\"\\}\n");
    std::smatch m;
    const std::string log = child.Log();
    // No such entry means that nothing is served: the tests take the empty list as a start that
    // bound no address.
    if (!std::regex_search(log, m, serving)) return {};
    std::vector<std::string> out;
    std::istringstream words(m[1].str());
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  // Declared before child, so the file is written before the child starts and removed after the
  // child has been killed or reaped.
  ConfigFile config;
  ChildProcess child;
  bool started = false;
};

std::unique_ptr<Health::Stub> Stub(const std::string& addr) {
  return Health::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
}

grpc::Status Check(Health::Stub& stub, const std::string& service,
                   HealthCheckResponse::ServingStatus* got) {
  grpc::ClientContext ctx;
  // A server that does not answer ends the call with DEADLINE_EXCEEDED instead of hanging the
  // test. After a failure resp is still empty, so got becomes UNKNOWN, the enum's zero value.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  HealthCheckRequest req;
  req.set_service(service);
  HealthCheckResponse resp;
  const grpc::Status status = stub.Check(&ctx, req, &resp);
  *got = resp.status();
  return status;
}

TEST(GrpcNode, ServesHealthOnEveryAddressUntilTerminated) {
  // Port 0 on both, so test runs side by side don't compete for a port; the real ports are read
  // back from the log.
  Node node({"127.0.0.1:0", "[::1]:0"});
  ASSERT_TRUE(node.started) << node.child.Log();
  const std::vector<std::string> bound = node.Bound();
  ASSERT_EQ(bound.size(), 2u) << node.child.Log();
  EXPECT_TRUE(bound[0].starts_with("127.0.0.1:")) << bound[0];
  EXPECT_TRUE(bound[1].starts_with("[::1]:")) << bound[1];

  for (const std::string& addr : bound) {
    SCOPED_TRACE(addr);
    auto stub = Stub(addr);
    HealthCheckResponse::ServingStatus got{};
    for (const char* service : {"", "grpc.health.v1.Health"}) {
      const grpc::Status status = Check(*stub, service, &got);
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(got, HealthCheckResponse::SERVING);
    }
    const grpc::Status unknown = Check(*stub, "no.such.Service", &got);
    EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  }

  node.child.Signal(SIGTERM);
  EXPECT_EQ(node.child.Wait(10s), 0);
  const std::string log = node.child.Log();
  EXPECT_EQ(log.find(kSwarmKey), std::string::npos);
  const std::size_t stop = log.find("\tstop serving\n");
  const std::size_t stopped = log.find("\tstopped serving\n");
  const std::size_t closed = log.find("\tall components have been closed\n");
  // find gives npos, the largest value, for a missing entry. Each of the first three entries
  // stands on the left of a less-than, which npos fails; a missing last entry would pass as the
  // largest, so it is compared with npos separately.
  EXPECT_LT(log.find("received exit signal, stop app"), stop);
  EXPECT_LT(stop, stopped);
  EXPECT_LT(stopped, closed);
  EXPECT_NE(closed, std::string::npos) << log;
}

TEST(GrpcNode, AddressInUseFailsTheStartAndTheNodeRunsOnUntilItsSignal) {
  Node first({"127.0.0.1:0"});
  ASSERT_TRUE(first.started) << first.child.Log();
  ASSERT_EQ(first.Bound().size(), 1u);
  const std::string addr = first.Bound()[0];

  // The address with the port the first node was given, so the conflict is certain without a fixed
  // port number.
  Node second({addr});
  ASSERT_TRUE(second.started) << second.child.Log();
  // The container's run failure, as the node logs a failed start.
  const std::regex failure(
      "\tERROR\tmain\t[^\t]+\tcan't start app\t\\{\"error\": \"can't run "
      "service 'grpcServer': listen on \\\\\"" +
      std::regex_replace(addr, std::regex("\\."), "\\.") + "\\\\\": address already in use\"\\}\n");
  // The quotes around the address are inside a JSON text and so carry a backslash in the log,
  // which the pattern matches; the dots of the address are escaped to match dots alone.
  EXPECT_TRUE(std::regex_search(second.child.Log(), failure)) << second.child.Log();
  EXPECT_EQ(second.Bound().size(), 0u);

  // Both go on: the first serving, the second waiting for its signal.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(second.child.Running());
  HealthCheckResponse::ServingStatus got{};
  EXPECT_TRUE(Check(*Stub(addr), "", &got).ok());
  EXPECT_EQ(got, HealthCheckResponse::SERVING);

  second.child.Signal(SIGTERM);
  EXPECT_EQ(second.child.Wait(10s), 0);
  EXPECT_NE(second.child.Log().find("\tall components have been closed\n"), std::string::npos);
  first.child.Signal(SIGTERM);
  EXPECT_EQ(first.child.Wait(10s), 0);
}

// Callers that each keep one Check in flight, issuing the next as soon as one
// succeeds, until one fails or kMaxCalls have been made; polled on this thread.
class Load {
 public:
  static constexpr int kCallers = 1000;
  // Also the value of Caller::ended that marks a caller as finished, whether it made this many
  // calls or failed earlier.
  static constexpr int kMaxCalls = 200;

  // callers_ gets its full size before the first Issue and does not grow after it: the address of
  // each Caller is the tag of its call, and the library writes into it.
  explicit Load(const std::string& addr) : stub_(Stub(addr)), callers_(kCallers) {
    for (Caller& c : callers_) Issue(c);
  }
  ~Load() {
    // Calls still in flight write into callers_, so they are drained before the members go, each
    // ending by its own deadline at the latest. Next returns false once the queue is shut down and
    // empty.
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // Polls until every caller has had `n` calls end; false after `timeout`.
  bool Until(int n, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::system_clock::now() + timeout;
    while (MinCalls() < n) {
      void* tag;
      bool ok;
      if (cq_.AsyncNext(&tag, &ok, until) != grpc::CompletionQueue::GOT_EVENT) return false;
      Caller& c = *static_cast<Caller*>(tag);
      ++c.ended;
      ++codes[c.status.error_code()];
      if (c.status.ok()) {
        ++statuses[c.resp.status()];
        // A caller that fails on its third call goes from 3 to 200 and no longer holds MinCalls
        // back; one that succeeds is counted up by one and keeps one call in flight.
        if (c.ended < kMaxCalls) {
          Issue(c);
          continue;
        }
      }
      c.ended = kMaxCalls;  // finished: its last call has ended
    }
    return true;
  }
  // Polls until every caller has finished.
  bool UntilAllFinished(std::chrono::milliseconds timeout) { return Until(kMaxCalls, timeout); }

  std::map<grpc::StatusCode, int> codes;
  std::map<HealthCheckResponse::ServingStatus, int> statuses;

 private:
  // Holds what one call uses from Issue until its tag comes back; ctx, resp and status must stay
  // in place until then.
  struct Caller {
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientAsyncResponseReader<HealthCheckResponse>> call;
    HealthCheckResponse resp;
    grpc::Status status;
    int ended = 0;
  };
  void Issue(Caller& c) {
    c.ctx = std::make_unique<grpc::ClientContext>();
    // A call the server leaves hanging ends with DEADLINE_EXCEEDED, which is not among the codes
    // the test accepts.
    c.ctx->set_deadline(std::chrono::system_clock::now() + 20s);
    c.call = stub_->AsyncCheck(c.ctx.get(), HealthCheckRequest(), &cq_);
    c.call->Finish(&c.resp, &c.status, &c);
  }
  int MinCalls() const {
    int min = kMaxCalls;
    for (const Caller& c : callers_) min = std::min(min, c.ended);
    return min;
  }

  std::unique_ptr<Health::Stub> stub_;
  grpc::CompletionQueue cq_;
  std::vector<Caller> callers_;
};

TEST(GrpcNode, TerminatedUnderLoadEndsEveryCallAndTheWatchAndExitsZero) {
  Node node({"127.0.0.1:0"});
  ASSERT_TRUE(node.started) << node.child.Log();
  ASSERT_EQ(node.Bound().size(), 1u);
  const std::string addr = node.Bound()[0];

  auto watchStub = Stub(addr);
  grpc::ClientContext watchCtx;
  watchCtx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto watch = watchStub->Watch(&watchCtx, HealthCheckRequest());
  HealthCheckResponse update;
  // The first update also shows that the stream is open at the server before the signal is sent.
  ASSERT_TRUE(watch->Read(&update));
  EXPECT_EQ(update.status(), HealthCheckResponse::SERVING);

  Load load(addr);
  ASSERT_TRUE(load.Until(1, 20s));  // every caller has had a call answered
  const auto signalled = std::chrono::steady_clock::now();
  node.child.Signal(SIGTERM);
  // This polling is what keeps the load going through the shutdown: callers issue new calls until
  // one is refused.
  ASSERT_TRUE(load.UntilAllFinished(20s));
  const std::optional<int> status = node.child.Wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << node.child.Log();
  EXPECT_LT(took, 5s);  // the close deadline is 60 s

  int ended = 0;
  for (const auto& [code, count] : load.codes) {
    ended += count;
    EXPECT_TRUE(code == grpc::StatusCode::OK || code == grpc::StatusCode::UNAVAILABLE ||
                code == grpc::StatusCode::CANCELLED)
        << "status " << code << " x" << count;
  }
  for (const auto& [serving, count] : load.statuses) {
    EXPECT_TRUE(serving == HealthCheckResponse::SERVING ||
                serving == HealthCheckResponse::NOT_SERVING)
        << serving;
  }
  // A caller whose first call succeeded had the next one issued at once and so ends at least two:
  // 1000 callers make 2000 or more.
  EXPECT_GE(ended, Load::kCallers * 2);
  std::printf("calls ended: %d (ok %d, unavailable %d, cancelled %d)\n", ended,
              load.codes[grpc::StatusCode::OK], load.codes[grpc::StatusCode::UNAVAILABLE],
              load.codes[grpc::StatusCode::CANCELLED]);

  // The Watch stream open at the signal was told, then ended.
  ASSERT_TRUE(watch->Read(&update));
  EXPECT_EQ(update.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(watch->Read(&update));
  const grpc::Status end = watch->Finish();
  EXPECT_EQ(end.error_code(), grpc::StatusCode::UNAVAILABLE) << end.error_message();
}

TEST(GrpcNode, TerminatedWithClientsThatReadNothingExitsWithinTheGrace) {
  Node node({"127.0.0.1:0"}, "  shutdownGrace: 2s\n");
  ASSERT_TRUE(node.started) << node.child.Log();
  ASSERT_EQ(node.Bound().size(), 1u);
  const std::string addr = node.Bound()[0];
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  StalledClient watch("127.0.0.1", port, "/grpc.health.v1.Health/Watch");
  StalledClient check("127.0.0.1", port, "/grpc.health.v1.Health/Check");
  ASSERT_TRUE(watch.Sent() && check.Sent());
  std::vector<std::shared_ptr<grpc::Channel>> idle;
  for (int i = 0; i < 5; ++i) {
    grpc::ChannelArguments args;
    // Channels to one address would otherwise share a connection; this gives five separate ones.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    idle.push_back(grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
    ASSERT_TRUE(idle.back()->WaitForConnected(std::chrono::system_clock::now() + 5s));
  }
  HealthCheckResponse::ServingStatus got{};
  EXPECT_TRUE(Check(*Stub(addr), "", &got).ok());  // both stalled calls are in by now

  const auto signalled = std::chrono::steady_clock::now();
  node.child.Signal(SIGTERM);
  EXPECT_EQ(node.child.Wait(20s), 0) << node.child.Log();
  const auto took = std::chrono::steady_clock::now() - signalled;
  // The stalled calls can't finish, so the 2 s grace is used up; the lower bound leaves 100 ms for
  // timer tolerance.
  EXPECT_GE(took, 1900ms);  // the calls had their grace
  EXPECT_LT(took, 2500ms);  // and half a second more at most
  EXPECT_TRUE(watch.Ended());
  EXPECT_TRUE(check.Ended());
}

// A datagram socket standing in for a service manager's notification socket.
class NotifySocket {
 public:
  NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string name = "grpcnode-notify-" + std::to_string(::getpid());
    // Copied from the second byte on: the zero byte left at the front is what marks an abstract
    // name.
    name.copy(sa.sun_path + 1, sizeof sa.sun_path - 2);  // abstract: no file
    // Each byte within the given length belongs to an abstract name, so the exact length is
    // passed; sizeof sa would add trailing zeros and make it a different name.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    // NOTIFY_SOCKET writes the leading zero byte of an abstract name as @.
    env_ = "@" + name;
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& Env() const { return env_; }
  // Waits for a datagram that holds `text`; false after `timeout`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        // Kept also when it doesn't match, for the failure message. A later call looks at new
        // datagrams alone, not at these.
        seen_.emplace_back(buf, static_cast<std::size_t>(n));
        if (seen_.back().find(text) != std::string::npos) return true;
      }
    }
    return false;
  }
  std::vector<std::string> seen_;

 private:
  int fd_;
  std::string env_;
};

TEST(GrpcNode, ChosenPortIsInTheServiceManagersStatus) {
  NotifySocket notify;
  ::setenv("NOTIFY_SOCKET", notify.Env().c_str(), 1);
  // The child copies the environment when it starts, so the variable is set just around this line
  // and later nodes don't inherit it. The socket already exists, and holds what arrives until
  // WaitFor reads it.
  Node node({"127.0.0.1:0"});
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(node.started) << node.child.Log();
  ASSERT_EQ(node.Bound().size(), 1u);
  EXPECT_TRUE(notify.WaitFor("serving on " + node.Bound()[0], 10s))
      << (notify.seen_.empty() ? "nothing received" : notify.seen_.back());
  node.child.Signal(SIGTERM);
  EXPECT_EQ(node.child.Wait(10s), 0);
}

TEST(GrpcNode, ServesMutualTlsFromItsSection) {
  const TestCertificates certs;
  ASSERT_TRUE(certs.Made()) << certs.Read("openssl.log");
  Node node({"127.0.0.1:0"}, "  tls:\n    certFile: " + certs.Path("server.crt") +
                                 "\n    keyFile: " + certs.Path("server.key") +
                                 "\n    clientCaFile: " + certs.Path("ca.crt") + "\n");
  ASSERT_TRUE(node.started) << node.child.Log();
  ASSERT_EQ(node.Bound().size(), 1u) << node.child.Log();
  const auto channel = [&](bool withCertificate) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = certs.Read("ca.crt");
    if (withCertificate) {
      options.pem_cert_chain = certs.Read("client.crt");
      options.pem_private_key = certs.Read("client.key");
    }
    grpc::ChannelArguments args;
    // The server is reached by a numeric address, but its certificate is checked against this
    // name.
    args.SetSslTargetNameOverride("localhost");
    return Health::NewStub(
        grpc::CreateCustomChannel(node.Bound()[0], grpc::SslCredentials(options), args));
  };
  HealthCheckResponse::ServingStatus got{};
  const grpc::Status with = Check(*channel(true), "", &got);
  EXPECT_TRUE(with.ok()) << with.error_message();
  EXPECT_EQ(got, HealthCheckResponse::SERVING);
  // A refused handshake leaves the channel without a connection; the call does not wait for one
  // and ends as UNAVAILABLE.
  EXPECT_EQ(Check(*channel(false), "", &got).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Check(*Stub(node.Bound()[0]), "", &got).error_code(), grpc::StatusCode::UNAVAILABLE);
  // The files are named in the dump, their contents nowhere.
  const std::string log = node.child.Log();
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);

  node.child.Signal(SIGTERM);
  EXPECT_EQ(node.child.Wait(10s), 0);
}

TEST(GrpcNode, SettingOutOfRangeFailsTheStart) {
  Node node({"127.0.0.1:0"}, "  shutdownGrace: -1s\n");
  // The failed start still leads to "app started" and a node waiting for its signal, so the wait
  // in Node succeeds here too.
  ASSERT_TRUE(node.started) << node.child.Log();
  EXPECT_NE(node.child.Log().find("can't init service 'grpcServer': grpcServer.shutdownGrace "
                                  "must not be negative"),
            std::string::npos)
      << node.child.Log();
  node.child.Signal(SIGTERM);
  EXPECT_EQ(node.child.Wait(10s), 0);
}

}  // namespace
}  // namespace grpcnode::test
