// The grpcServer component in a container of its own: what Run makes of each kind of
// address, and how Close meets its context's deadline with calls in flight.
#include "grpc_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <node/app/app.h>
#include <node/base/context.h>
#include <node/config/config.h>
#include "health.grpc.pb.h"
#include "nap.grpc.pb.h"
#include "reflection_list.pb.h"
#include "stalled_client.h"
#include "test_certificates.h"

namespace grpcnode {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using grpc::health::v1::HealthCheckResponse;

// A configuration with `addrs` and the further grpcServer keys `more` (indented).
std::unique_ptr<node::config::Config> ConfigWith(const std::vector<std::string>& addrs,
                                                 const std::string& more = "") {
  std::string yaml = "grpcServer:\n  listenAddrs:\n";
  // A key with nothing under it would be null in YAML, so the empty list is written out.
  if (addrs.empty()) yaml = "grpcServer:\n  listenAddrs: []\n";
  // Quoted, as an address such as [::1]:0 would otherwise start a YAML list; in single quotes a
  // backslash stands for itself.
  for (const std::string& addr : addrs) yaml += "    - '" + addr + "'\n";
  yaml += more;
  auto [cfg, err] = node::config::NewFromText(yaml);
  EXPECT_FALSE(err) << err.Message();
  // The name of a structured binding is not moved from by itself on return, and a unique_ptr can't
  // be copied.
  return std::move(cfg);
}

// A component and its container with the configuration first, as the node has them.
struct Node {
  // This constructor hands the settings over in code; the one below leaves them to the YAML text,
  // which needs a second argument, so a list of addresses alone comes here.
  explicit Node(const std::vector<std::string>& addrs, std::vector<grpc::Service*> services = {},
                GrpcServerSettings settings = {})
      : cfg(ConfigWith(addrs)), server(std::move(settings), std::move(services)) {
    app.Register(*cfg).Register(server);
  }
  // The settings from the configuration's grpcServer keys `more`.
  Node(const std::vector<std::string>& addrs, const std::string& more,
       std::vector<grpc::Service*> services = {})
      : cfg(ConfigWith(addrs, more)), server(std::move(services)) {
    app.Register(*cfg).Register(server);
  }
  // app is declared last and so destroyed first, while the configuration and the server registered
  // with it still exist.
  std::unique_ptr<node::config::Config> cfg;
  GrpcServer server;
  node::app::App app;
};

// The span counts from this call, so the tests write Within inside the call to Close and reuse no
// context.
node::base::Context Within(Clock::duration span) {
  // The cancel function is dropped: the deadline alone ends the context.
  return node::base::WithDeadline(node::base::Context::Background(), Clock::now() + span).first;
}

// A socket listening on 127.0.0.1 at a port the system chose: an address in use.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The port stays 0 in the zeroed address, so bind picks a free one; getsockname then reads it
    // back, in network byte order.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  // Nothing has connected, so the port is free again at once: tests take the address of a closed
  // Listener as a free one.
  ~Listener() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// A directory for socket files, removed with what is left in it; and an abstract
// socket name of this process's own.
class SocketDir {
 public:
  SocketDir() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X in place, so dir_ holds the real name from then on.
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/grpcnode.XXXXXX";
    EXPECT_NE(::mkdtemp(dir_.data()), nullptr);
  }
  ~SocketDir() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The same name on each call, as the overlap case needs, and different between test programs
  // running at once.
  std::string Abstract() const { return "grpcnode-test-" + std::to_string(::getpid()); }

 private:
  std::string dir_;
};

// A socket file that a server accepts on.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // At most 107 of the 108 bytes are filled, so the path keeps its terminating zero; a longer
    // one would be cut short.
    path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  // Closing a socket doesn't remove its file. The stale-file test relies on what stays behind.
  ~UnixListener() { ::close(fd_); }

 private:
  int fd_;
};

TEST(GrpcServerRun, FailureNamesTheAddressAndLeavesCloseHarmless) {
  // These stay open for the whole test: their addresses must be in use when the cases run.
  const Listener inUse;
  const SocketDir sockets;
  const UnixListener live(sockets.Path("live"));
  // Free ports: a listener's, once it is closed.
  const std::string twice = Listener().Address();
  const std::string covered = Listener().Address().substr(std::string("127.0.0.1:").size());
  struct Case {
    std::vector<std::string> addrs;
    std::string error;  // after "can't run service 'grpcServer': "
  };
  const std::vector<Case> cases = {
      {{inUse.Address()}, "listen on \"" + inUse.Address() + "\": address already in use"},
      {{"192.0.2.10:50051"}, "listen on \"192.0.2.10:50051\": cannot assign requested address"},
      {{"127.0.0.1"}, "listen on \"127.0.0.1\": missing port"},
      {{"127.0.0.1:http"}, "listen on \"127.0.0.1:http\": invalid port"},
      {{"127.0.0.1:65536"}, "listen on \"127.0.0.1:65536\": port out of range"},
      {{"::1:50051"},
       "listen on \"::1:50051\": an IPv6 address must be written in brackets, as [::1]:50051"},
      {{"[::1:50051"}, "listen on \"[::1:50051\": missing ']' after an IPv6 address"},
      {{"fe80::1:50051"},
       "listen on \"fe80::1:50051\": an IPv6 address must be written in brackets, as [::1]:50051"},
      {{"dns:///localhost:50051"},
       "listen on \"dns:///localhost:50051\": unknown scheme \"dns:\": a server listens on "
       "host:port, [ipv6]:port, :port, ipv4:, ipv6:, unix: or unix-abstract:"},
      {{""}, "listen on \"\": empty address"},
      // Addresses that would be free one by one but not together.
      {{twice, twice}, "listen on \"" + twice + "\": overlaps an earlier listen address"},
      {{"0.0.0.0:" + covered, "127.0.0.1:" + covered},
       "listen on \"127.0.0.1:" + covered + "\": overlaps an earlier listen address"},
      // A wildcard address covers the other family too, either way round.
      {{"0.0.0.0:" + covered, "[::1]:" + covered},
       "listen on \"[::1]:" + covered + "\": overlaps an earlier listen address"},
      {{"[::1]:" + covered, "0.0.0.0:" + covered},
       "listen on \"0.0.0.0:" + covered + "\": overlaps an earlier listen address"},
      {{":" + covered, "127.0.0.1:" + covered},
       "listen on \"127.0.0.1:" + covered + "\": overlaps an earlier listen address"},
      {{"ipv4:127.0.0.1:" + covered, ":" + covered},
       "listen on \":" + covered + "\": overlaps an earlier listen address"},
      // The first address is fine: the one that fails is named.
      {{"127.0.0.1:0", "127.0.0.1:x"}, "listen on \"127.0.0.1:x\": invalid port"},
      {{"ipv4:localhost:1"},
       "listen on \"ipv4:localhost:1\": not a numeric IPv4 address after ipv4:"},
      {{"ipv6:[::1]:1,[::1]:2"},
       "listen on \"ipv6:[::1]:1,[::1]:2\": one address per entry: list each on its own"},
      {{"ipv6:127.0.0.1:1"},
       "listen on \"ipv6:127.0.0.1:1\": not a numeric IPv6 address after ipv6:"},
      {{"unix:"}, "listen on \"unix:\": missing socket path after unix:"},
      {{"unix-abstract:"},
       "listen on \"unix-abstract:\": missing socket name after unix-abstract:"},
      {{"unix:/" + std::string(107, 'x')},
       "listen on \"unix:/" + std::string(107, 'x') + "\": socket name longer than 107 bytes"},
      {{"unix:/nonexistent-dir/s.sock"},
       "listen on \"unix:/nonexistent-dir/s.sock\": no such file or directory"},
      {{"unix:/dev/null"},
       "listen on \"unix:/dev/null\": a file that is not a socket is in the way"},
      {{"unix:" + sockets.Path("a"), "unix:" + sockets.Path("a")},
       "listen on \"unix:" + sockets.Path("a") + "\": overlaps an earlier listen address"},
      {{"unix:" + sockets.Path("live")},
       "listen on \"unix:" + sockets.Path("live") + "\": address already in use"},
      {{"unix-abstract:" + sockets.Abstract(), "unix-abstract:" + sockets.Abstract()},
       "listen on \"unix-abstract:" + sockets.Abstract() +
           "\": overlaps an earlier listen address"},
  };
  for (const Case& c : cases) {
    // In each case the address that fails is the last one.
    SCOPED_TRACE(c.addrs.back());
    Node n(c.addrs);
    // Start runs Init and then Run; the container puts its own words before the component's error.
    const node::base::Error err = n.app.Start(node::base::Context::Background());
    EXPECT_EQ(err.Message(), "can't run service 'grpcServer': " + c.error);
    // The rollback has closed it once already; the node's shutdown closes it again.
    EXPECT_FALSE(n.app.Close(Within(5s)));
    // A failed Run leaves no address behind, also where an earlier one in the list had passed.
    EXPECT_TRUE(n.server.BoundAddresses().empty());
  }
}

TEST(GrpcServerRun, UnresolvableHostIsARunFailure) {
  // The top-level name invalid is reserved and never resolves. Just the start of the message is
  // compared below: rfind with position 0 gives 0 when the text begins with it and npos otherwise.
  Node n({"host.invalid:50051"});
  const std::string err = n.app.Start(node::base::Context::Background()).Message();
  // The resolver's own words vary with the host's setup.
  EXPECT_EQ(err.rfind("can't run service 'grpcServer': listen on \"host.invalid:50051\": "
                      "can't resolve host: ",
                      0),
            0u)
      << err;
}

TEST(GrpcServerInit, ShippedLoopbackConfigurationServesOnLoopbackOnly) {
  auto [cfg, err] = node::config::NewFromFile(GRPC_SERVER_SOURCE_DIR "/loopback.yml");
  ASSERT_FALSE(err) << err.Message();
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(cfg->GrpcServer.ListenAddrs.empty());
  for (const std::string_view addr : cfg->GrpcServer.ListenAddrs) {
    EXPECT_TRUE(addr.starts_with("127.0.0.1:") || addr.starts_with("[::1]:")) << addr;
  }
  const GrpcServerSettings& settings = kGrpcServerSettings.Get(*cfg);
  EXPECT_TRUE(settings.Reflection);
  EXPECT_TRUE(settings.Tls.CertFile.empty());
  GrpcServer server;
  node::app::App app;
  app.Register(*cfg).Register(server);
  // Init alone, without Run: the ports in the file are not bound, so the test does not depend on
  // them being free.
  EXPECT_FALSE(server.Init(node::base::Context::Background(), app));
}

TEST(GrpcServerInit, NoAddressIsAnInitFailure) {
  Node n({});
  // Found in Init, so the error says init and not run; Close after it must still succeed.
  EXPECT_EQ(n.app.Start(node::base::Context::Background()).Message(),
            "can't init service 'grpcServer': no listen address in grpcServer.listenAddrs");
  EXPECT_FALSE(n.app.Close(Within(5s)));
}

HealthCheckResponse::ServingStatus Check(const std::shared_ptr<grpc::Channel>& channel,
                                         grpc::Status* status, const std::string& service = "") {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  // A server that does not answer costs five seconds and DEADLINE_EXCEEDED. After a failure resp
  // is still empty and the result UNKNOWN, so tests of failures look at the status.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  HealthCheckResponse resp;
  *status = stub->Check(&ctx, req, &resp);
  return resp.status();
}

HealthCheckResponse::ServingStatus Check(const std::string& addr, grpc::Status* status,
                                         const std::string& service = "") {
  return Check(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()), status, service);
}

// Sleeps as asked; a negative time blocks until Release, counting the calls inside.
class NapService final : public grpcnode::test::Nap::Service {
 public:
  grpc::Status Sleep(grpc::ServerContext*, const grpcnode::test::NapRequest* req,
                     grpcnode::test::NapReply*) override {
    // Both waits give the mutex up, so several calls can be inside at once and WaitInside and
    // Release can get in.
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    if (req->millis() >= 0) {
      // The condition is false on purpose: a notify_all from another call then can't end the sleep
      // early.
      cv_.wait_for(lock, std::chrono::milliseconds(req->millis()), [] { return false; });
    } else {
      // Looks neither at the call's cancellation nor at a time limit, so the handler stays inside
      // after the client has gone. released_ is not reset: after Release later calls return at
      // once.
      cv_.wait(lock, [this] { return released_; });
    }
    --inside_;
    return grpc::Status::OK;
  }
  void WaitInside(int n) {
    std::unique_lock lock(mu_);
    // Has no time limit, so n must not be more than the calls under way.
    cv_.wait(lock, [&] { return inside_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool released_ = false;
};

// A Sleep call on its own thread; the future holds its status.
std::future<grpc::Status> Nap(const std::string& addr, int millis) {
  // The future of std::async waits for its thread when destroyed, so a test can't leave the call
  // behind; the deadline of 30 s bounds that wait. The address is copied, as the caller's text may
  // be gone by then.
  return std::async(std::launch::async, [addr, millis] {
    auto stub =
        grpcnode::test::Nap::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    grpcnode::test::NapRequest req;
    req.set_millis(millis);
    grpcnode::test::NapReply reply;
    return stub->Sleep(&ctx, req, &reply);
  });
}

TEST(GrpcServerClose, WithoutRunAndTwiceAfterRunDoNothing) {
  Node n({"127.0.0.1:0"});
  // Close on a server that never ran must neither fail nor keep the later Start from working.
  EXPECT_FALSE(n.server.Close(Within(5s)));  // never run
  ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
  ASSERT_EQ(n.server.BoundAddresses().size(), 1u);
  const std::string addr = n.server.BoundAddresses()[0];
  EXPECT_NE(addr, "127.0.0.1:0");  // the chosen port is shown

  grpc::Status status;
  EXPECT_EQ(Check(addr, &status), HealthCheckResponse::SERVING);
  EXPECT_TRUE(status.ok()) << status.error_message();

  EXPECT_FALSE(n.app.Close(Within(5s)));
  EXPECT_FALSE(n.app.Close(Within(5s)));
  // A new call to the old address finds nobody listening.
  Check(addr, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(GrpcServerClose, EndsOpenWatchStreamsAfterTellingThemNotServing) {
  NapService nap;  // a hosted service, watched on its own name
  Node n({"127.0.0.1:0"}, {&nap});
  ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
  auto stub = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel(n.server.BoundAddresses()[0], grpc::InsecureChannelCredentials()));
  // Built in place in the array, as a ClientContext can't be copied or moved. reader comes after
  // ctx and so is destroyed before the context it uses.
  struct Stream {
    std::string service;
    HealthCheckResponse::ServingStatus first;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader;
  };
  Stream streams[] = {{"", HealthCheckResponse::SERVING, {}, {}},
                      {"grpcnode.test.Nap", HealthCheckResponse::SERVING, {}, {}},
                      {"no.such.Service", HealthCheckResponse::SERVICE_UNKNOWN, {}, {}},
                      {"", HealthCheckResponse::SERVING, {}, {}}};  // the client leaves
  for (Stream& s : streams) {
    s.ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(s.service);
    s.reader = stub->Watch(&s.ctx, req);
    HealthCheckResponse resp;
    // Having the first message means that the server has this stream open before Close is called.
    ASSERT_TRUE(s.reader->Read(&resp));
    EXPECT_EQ(resp.status(), s.first);
  }
  // A watcher that has left must not hold Close up or make it fail.
  streams[3].ctx.TryCancel();
  EXPECT_EQ(streams[3].reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  const auto start = Clock::now();
  EXPECT_FALSE(n.app.Close(Within(10s)));
  EXPECT_LT(Clock::now() - start, 2s);  // not held for the grace period

  HealthCheckResponse resp;
  // These messages were sent during Close and wait in the client until read.
  for (Stream* s : {&streams[0], &streams[1]}) {
    ASSERT_TRUE(s->reader->Read(&resp));
    EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  }
  // The stream on the unknown service was told nothing more: its status did not change, and its
  // next Read finds the end.
  for (Stream* s : {&streams[0], &streams[1], &streams[2]}) {
    EXPECT_FALSE(s->reader->Read(&resp));
    const grpc::Status end = s->reader->Finish();
    EXPECT_EQ(end.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(end.error_message(), "server is shutting down");
  }
}

TEST(GrpcServerClose, CallInFlightFinishesBeforeCloseReturns) {
  NapService nap;
  Node n({"127.0.0.1:0"}, {&nap});
  ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
  auto call = Nap(n.server.BoundAddresses()[0], 300);
  // Close must find the call inside its handler; a call still on its way could be refused instead.
  nap.WaitInside(1);

  const auto start = Clock::now();
  // The handler needs 300 ms of the 5 s allowed: Close waits for it, and the client gets its
  // answer.
  EXPECT_FALSE(n.app.Close(Within(5s)));
  const auto took = Clock::now() - start;
  EXPECT_TRUE(call.get().ok());
  EXPECT_LT(took, 2s);
}

TEST(GrpcServerClose, HandlerThatNeverReturnsDoesNotHoldClosePastItsDeadline) {
  // Declared before the node and so destroyed after it: the handler still uses this object after
  // the first Close has given up.
  NapService nap;
  Node n({"127.0.0.1:0"}, {&nap});
  ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
  auto call = Nap(n.server.BoundAddresses()[0], -1);
  nap.WaitInside(1);

  // 1 s: the call is cancelled at 0.9 s, and Close gives up at 0.95 s.
  const auto start = Clock::now();
  const node::base::Error err = n.app.Close(Within(1s));
  const auto took = Clock::now() - start;
  EXPECT_EQ(err.Message(),
            "Component 'grpcServer' close error: the server's threads did not end by the close "
            "deadline: a call's handler is still running");
  // Both bounds lie around the 0.95 s at which Close gives up: it must use the time it has, yet
  // return before the context ends.
  EXPECT_GE(took, 850ms);
  EXPECT_LT(took, 1s);
  const grpc::Status status = call.get();
  // Cancelled by the server: the client sees the connection's end or the cancel.
  EXPECT_TRUE(status.error_code() == grpc::StatusCode::UNAVAILABLE ||
              status.error_code() == grpc::StatusCode::CANCELLED)
      << status.error_code() << " " << status.error_message();

  // Once the handler returns, a later Close finishes the shutdown it left behind.
  nap.Release();
  // This Close returns no error, so the threads left over have ended before the node is destroyed.
  EXPECT_FALSE(n.app.Close(Within(5s)));
}

TEST(GrpcServerRun, EveryAddressFormServes) {
  const SocketDir sockets;
  struct Case {
    std::string addr;
    // The client targets that reach it, "PORT" standing for the bound port.
    std::vector<std::string> targets;
  };
  // The wildcard forms are asked over both IPv4 and IPv6, as one socket is to take both.
  const std::vector<Case> cases = {
      {"127.0.0.1:0", {"127.0.0.1:PORT"}},
      {"[::1]:0", {"[::1]:PORT"}},
      {"localhost:0", {"localhost:PORT"}},
      {":0", {"127.0.0.1:PORT", "[::1]:PORT"}},
      {"0.0.0.0:0", {"127.0.0.1:PORT", "[::1]:PORT"}},
      {"ipv4:127.0.0.1:0", {"ipv4:127.0.0.1:PORT"}},
      {"ipv6:[::1]:0", {"ipv6:[::1]:PORT"}},
      {"unix:" + sockets.Path("s.sock"), {"unix:" + sockets.Path("s.sock")}},
      {"unix-abstract:" + sockets.Abstract(), {"unix-abstract:" + sockets.Abstract()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Node n({c.addr});
    ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
    ASSERT_EQ(n.server.BoundAddresses().size(), 1u);
    const std::string bound = n.server.BoundAddresses()[0];
    const std::size_t colon = bound.rfind(':');
    // For a socket name this is no port; it is then not used, as those targets hold no PORT.
    const std::string port = bound.substr(colon + 1);
    if (c.addr.ends_with(":0")) {
      // The final 0 gives way to the chosen port: "localhost:0" becomes "localhost:" and, say,
      // "40001".
      EXPECT_EQ(bound, c.addr.substr(0, c.addr.size() - 1) + port);
      EXPECT_NE(port, "0");
    } else {
      EXPECT_EQ(bound, c.addr);
    }
    // A copy, as the loop writes the port into it.
    for (std::string target : c.targets) {
      if (const std::size_t at = target.find("PORT"); at != std::string::npos) {
        target.replace(at, 4, port);
      }
      grpc::Status status;
      EXPECT_EQ(Check(target, &status), HealthCheckResponse::SERVING) << target;
      EXPECT_TRUE(status.ok()) << target << ": " << status.error_message();
    }
    EXPECT_FALSE(n.app.Close(Within(5s)));
  }
  // A socket file goes with the server.
  EXPECT_FALSE(std::filesystem::exists(sockets.Path("s.sock")));
}

TEST(GrpcServerRun, SocketFileLeftByAServerThatHasGoneIsReplaced) {
  const SocketDir sockets;
  const std::string path = sockets.Path("stale.sock");
  { const UnixListener gone(path); }  // closed, its file left behind
  // Without the file left behind there would be nothing to replace, and the test would prove
  // nothing.
  ASSERT_TRUE(std::filesystem::is_socket(path));
  Node n({"unix:" + path});
  ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
  grpc::Status status;
  EXPECT_EQ(Check("unix:" + path, &status), HealthCheckResponse::SERVING);
  EXPECT_FALSE(n.app.Close(Within(5s)));
}

TEST(GrpcServerRun, HealthKnowsEveryHostedService) {
  NapService nap;
  GrpcServerSettings settings;
  // Turned on to have the reflection service among the hosted ones, which health must know as
  // well.
  settings.Reflection = true;
  Node n({"127.0.0.1:0"}, {&nap}, settings);
  ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
  const std::string addr = n.server.BoundAddresses()[0];
  for (const char* service : {"", "grpc.health.v1.Health", "grpcnode.test.Nap",
                              "grpc.reflection.v1alpha.ServerReflection"}) {
    grpc::Status status;
    EXPECT_EQ(Check(addr, &status, service), HealthCheckResponse::SERVING) << service;
    EXPECT_TRUE(status.ok()) << service << ": " << status.error_message();
  }
  grpc::Status unknown;
  Check(addr, &unknown, "grpcnode.test.Other");
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_FALSE(n.app.Close(Within(5s)));
}

// The services a server lists through reflection, or the call's failure.
grpc::Status ListServices(const std::string& addr, std::vector<std::string>& names) {
  // Calls reflection by its method path with bytes serialized here, so the test's own messages
  // must match the reflection protocol's wire format. Operations are started one at a time, each
  // waited for with step; one that fails skips to Finish, whose status tells why.
  grpc::GenericStub stub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::CompletionQueue cq;
  auto call =
      stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  // With one operation open at a time the tag needs no look, so null is passed for each. False
  // means the operation failed or the stream has ended.
  const auto step = [&cq] {
    void* tag;
    bool ok = false;
    return cq.Next(&tag, &ok) && ok;
  };
  grpcnode::test::ListServicesRequest req;
  req.set_list_services("*");  // any text: an empty one would not be sent at all
  grpc::ByteBuffer out, in;
  bool own = false;
  EXPECT_TRUE((grpc::GenericSerialize<grpc::ProtoBufferWriter, grpcnode::test::ListServicesRequest>(
                   req, &out, &own))
                  .ok());
  call->StartCall(nullptr);
  if (step()) {
    // WriteLast also ends the client's side of the stream; one request is enough for the list.
    call->WriteLast(out, grpc::WriteOptions(), nullptr);
    if (step()) {
      call->Read(&in, nullptr);
      grpcnode::test::ListServicesResponse resp;
      if (step() &&
          grpc::GenericDeserialize<grpc::ProtoBufferReader, grpcnode::test::ListServicesResponse>(
              &in, &resp)
              .ok()) {
        for (const auto& service : resp.list_services_response().service()) {
          names.push_back(service.name());
        }
      }
    }
  }
  grpc::Status status;
  call->Finish(&status, nullptr);
  // status is filled when this operation completes, so its tag is taken before the return.
  step();
  return status;
}

TEST(GrpcServerRun, MessageLargerThanTheReceiveLimitIsRefused) {
  // The same name is above the 1024 bytes allowed in the first round and far below the default
  // limit in the second, where it reaches the handler and is just an unknown service.
  const std::string longName(2000, 'x');  // a request of about 2 KB
  for (const bool limited : {true, false}) {
    SCOPED_TRACE(limited);
    // An empty text leaves the key out and so the default limit in force.
    Node n({"127.0.0.1:0"}, limited ? "  maxReceiveMessageSize: 1024\n" : "");
    ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
    grpc::Status status;
    Check(n.server.BoundAddresses()[0], &status, longName);
    EXPECT_EQ(status.error_code(),
              limited ? grpc::StatusCode::RESOURCE_EXHAUSTED : grpc::StatusCode::NOT_FOUND)
        << status.error_message();
    EXPECT_FALSE(n.app.Close(Within(5s)));
  }
}

TEST(GrpcServerRun, ReflectionListsTheServicesWhenTurnedOn) {
  NapService nap;
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    // Off by default.
    Node n({"127.0.0.1:0"}, on ? "  reflection: true\n" : "", {&nap});
    ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
    std::vector<std::string> names;
    const grpc::Status status = ListServices(n.server.BoundAddresses()[0], names);
    // The order of the list is not part of what is tested.
    std::sort(names.begin(), names.end());
    if (on) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(names, (std::vector<std::string>{"grpc.health.v1.Health",
                                                 "grpc.reflection.v1alpha.ServerReflection",
                                                 "grpcnode.test.Nap"}));
    } else {
      // With reflection off the service isn't registered, and gRPC answers a call to an unknown
      // method this way.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_TRUE(names.empty());
    }
    EXPECT_FALSE(n.app.Close(Within(5s)));
  }
}

// Connected channels without a call.
std::vector<std::shared_ptr<grpc::Channel>> IdleChannels(const std::string& addr, int n) {
  std::vector<std::shared_ptr<grpc::Channel>> out;
  for (int i = 0; i < n; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    out.push_back(grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
    // A channel connects on demand; waiting here asks for the connection without a call. The
    // caller must keep the returned channels, as dropping them closes the connections.
    EXPECT_TRUE(out.back()->WaitForConnected(std::chrono::system_clock::now() + 5s));
  }
  return out;
}

TEST(GrpcServerClose, IdleConnectionsDoNotHoldIt) {
  GrpcServerSettings settings;
  // Close has 60 s and the grace is 10 s, so an end within 5 s shows that idle connections are not
  // waited for.
  settings.ShutdownGrace = 10s;
  Node n({"127.0.0.1:0"}, {}, settings);
  ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
  const auto idle = IdleChannels(n.server.BoundAddresses()[0], 5);

  const auto start = Clock::now();
  EXPECT_FALSE(n.app.Close(Within(60s)));
  EXPECT_LT(Clock::now() - start, 5s);  // well before the grace's end
}

TEST(GrpcServerClose, ClientsThatReadNothingAreCutOffAtTheGracesEnd) {
  GrpcServerSettings settings;
  settings.ShutdownGrace = 2s;
  Node n({"127.0.0.1:0"}, {}, settings);
  ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
  const std::string addr = n.server.BoundAddresses()[0];
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // Both leave their answers unread, so neither call can end by itself within the grace.
  test::StalledClient watch("127.0.0.1", port, "/grpc.health.v1.Health/Watch");
  test::StalledClient check("127.0.0.1", port, "/grpc.health.v1.Health/Check");
  ASSERT_TRUE(watch.Sent() && check.Sent());
  const auto idle = IdleChannels(addr, 5);
  // Both calls have reached their handlers: a Check beside them is answered.
  grpc::Status status;
  EXPECT_EQ(Check(addr, &status), HealthCheckResponse::SERVING);

  const auto start = Clock::now();
  EXPECT_FALSE(n.app.Close(Within(60s)));
  const auto took = Clock::now() - start;
  // The close deadline of 60 s is far off, so it is the 2 s grace that ends the calls; 100 ms are
  // allowed for early timers, 500 ms for the rest of the shutdown.
  EXPECT_GE(took, 1900ms);  // the grace is given
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(watch.Ended());
  EXPECT_TRUE(check.Ended());
}

// A TLS channel to `addr` that trusts `ca` and checks the name localhost, with the
// client certificate `name` (.crt and .key) when given.
std::shared_ptr<grpc::Channel> TlsChannel(const test::TestCertificates& certs,
                                          const std::string& addr, const std::string& ca,
                                          const std::string& name = "") {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = certs.Read(ca);
  if (!name.empty()) {
    options.pem_cert_chain = certs.Read(name + ".crt");
    options.pem_private_key = certs.Read(name + ".key");
  }
  grpc::ChannelArguments args;
  // The address is numeric, so the name to check the certificate against is given here.
  args.SetSslTargetNameOverride("localhost");
  // Gives each channel a connection, and so a handshake, of its own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(addr, grpc::SslCredentials(options), args);
}

TEST(GrpcServerTls, ServesTlsAndMutualTls) {
  const test::TestCertificates certs;
  ASSERT_TRUE(certs.Made()) << certs.Read("openssl.log");
  struct Case {
    const char* what;
    bool mutual;
    // A function, as the address is known after the server has started.
    std::function<std::shared_ptr<grpc::Channel>(const std::string&)> channel;
    bool served;
  };
  const auto plain = [](const std::string& addr) {
    return grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  };
  const std::vector<Case> cases = {
      {"TLS", false, [&](const std::string& a) { return TlsChannel(certs, a, "ca.crt"); }, true},
      {"TLS, a client that trusts another CA", false,
       [&](const std::string& a) { return TlsChannel(certs, a, "other-ca.crt"); }, false},
      {"TLS, a plain-text client", false, plain, false},
      {"mutual TLS, a client with its certificate", true,
       [&](const std::string& a) { return TlsChannel(certs, a, "ca.crt", "client"); }, true},
      {"mutual TLS, a client without a certificate", true,
       [&](const std::string& a) { return TlsChannel(certs, a, "ca.crt"); }, false},
      {"mutual TLS, a client whose certificate another CA issued", true,
       [&](const std::string& a) { return TlsChannel(certs, a, "ca.crt", "other-ca"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GrpcServerSettings settings;
    settings.Tls.CertFile = certs.Path("server.crt");
    settings.Tls.KeyFile = certs.Path("server.key");
    // Naming a client CA is what turns mutual TLS on; without it the server accepts clients that
    // show no certificate.
    if (c.mutual) settings.Tls.ClientCaFile = certs.Path("ca.crt");
    Node n({"127.0.0.1:0"}, {}, settings);
    ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
    grpc::Status status;
    const auto got = Check(c.channel(n.server.BoundAddresses()[0]), &status);
    if (c.served) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(got, HealthCheckResponse::SERVING);
    } else {
      // A failed handshake leaves no connection, and a call that does not wait for one ends as
      // UNAVAILABLE.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    }
    EXPECT_FALSE(n.app.Close(Within(5s)));
  }
}

TEST(GrpcServerTls, FileThatCantBeUsedFailsRunByItsName) {
  const test::TestCertificates certs;
  ASSERT_TRUE(certs.Made()) << certs.Read("openssl.log");
  // The errors name a file by its path in double quotes.
  const auto q = [&](const std::string& name) { return "\"" + certs.Path(name) + "\""; };
  struct Case {
    std::string cert, key, ca;
    std::string error;  // after "can't run service 'grpcServer': "
  };
  // An empty name leaves that setting out. The swapped files exist and can be read, so they show
  // that the contents are checked and not just the presence.
  const std::vector<Case> cases = {
      {"missing.crt", "server.key", "",
       "TLS certificate chain " + q("missing.crt") + ": no such file or directory"},
      {"server.crt", "missing.key", "",
       "TLS private key " + q("missing.key") + ": no such file or directory"},
      {"server.crt", "server.key", "missing.crt",
       "TLS client CA " + q("missing.crt") + ": no such file or directory"},
      {"server.key", "server.key", "",
       "TLS certificate chain " + q("server.key") + ": no PEM certificate in it"},
      {"server.crt", "server.crt", "",
       "TLS private key " + q("server.crt") + ": no unencrypted PEM private key in it"},
      {"server.crt", "client.key", "",
       "TLS private key " + q("client.key") + ": does not match the certificate chain " +
           q("server.crt")},
      {"server.crt", "server.key", "ca.key",
       "TLS client CA " + q("ca.key") + ": no PEM certificate in it"},
      {"server.crt", "", "",
       "TLS needs both the certificate chain and the private key file; only the certificate "
       "chain is set"},
      {"", "server.key", "",
       "TLS needs both the certificate chain and the private key file; only the private key is "
       "set"},
      {"", "", "ca.crt",
       "TLS client CA " + q("ca.crt") +
           ": mutual TLS needs the server's own certificate chain and private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    GrpcServerSettings settings;
    if (!c.cert.empty()) settings.Tls.CertFile = certs.Path(c.cert);
    if (!c.key.empty()) settings.Tls.KeyFile = certs.Path(c.key);
    if (!c.ca.empty()) settings.Tls.ClientCaFile = certs.Path(c.ca);
    Node n({"127.0.0.1:0"}, {}, settings);
    EXPECT_EQ(n.app.Start(node::base::Context::Background()).Message(),
              "can't run service 'grpcServer': " + c.error);
    EXPECT_TRUE(n.server.BoundAddresses().empty());
    EXPECT_FALSE(n.app.Close(Within(5s)));
  }
}

TEST(GrpcServerKeepalive, WatchOutlivesThePingsTheServerAccepts) {
  struct Case {
    const char* what;
    std::chrono::milliseconds clientPing;
    std::chrono::milliseconds serverMin;  // zero: the default
    bool cutOff;
  };
  // The first two cases differ in the client's interval, the last two in the server's minimum: 1 s
  // pings are too frequent for the default but not for 500 ms.
  const std::vector<Case> cases = {
      {"30 s pings, the default minimum", 30s, 0ms, false},
      {"1 s pings, the default minimum", 1s, 0ms, true},
      {"1 s pings, a 500 ms minimum", 1s, 500ms, false},
  };
  // Each on a server of its own, at the same time: every Watch lasts 10 s.
  std::vector<std::unique_ptr<Node>> nodes;
  // Each future gives the Watch's final status and how long it lasted.
  std::vector<std::future<std::pair<grpc::Status, Clock::duration>>> watches;
  for (const Case& c : cases) {
    GrpcServerSettings settings;
    if (c.serverMin != 0ms) settings.Keepalive.MinPingInterval = c.serverMin;
    // Held by pointer, so a Node keeps its address when the vector grows.
    nodes.push_back(std::make_unique<Node>(std::vector<std::string>{"127.0.0.1:0"},
                                           std::vector<grpc::Service*>{}, settings));
    ASSERT_FALSE(nodes.back()->app.Start(node::base::Context::Background()));
    const std::string addr = nodes.back()->server.BoundAddresses()[0];
    // addr is copied, as it ends with this round of the loop while the Watch goes on.
    watches.push_back(std::async(std::launch::async, [addr, ping = c.clientPing] {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(ping.count()));
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
      args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
      args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);  // ping on and on
      auto stub = grpc::health::v1::Health::NewStub(
          grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      const auto start = Clock::now();
      auto reader = stub->Watch(&ctx, grpc::health::v1::HealthCheckRequest());
      HealthCheckResponse resp;
      // No status changes here, so after the first message Read blocks until the stream is cut off
      // or reaches its deadline.
      while (reader->Read(&resp)) {
      }
      grpc::Status status = reader->Finish();
      return std::pair(status, Clock::now() - start);
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The Watches have run side by side, so the three take about 10 s together, not 30.
    const auto [status, lasted] = watches[i].get();
    if (cases[i].cutOff) {
      // GOAWAY "too_many_pings" after the third ping too soon.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
      // At one ping a second the third comes long before 9 s; a Watch that lasted to its 10 s
      // deadline would fail here.
      EXPECT_LT(lasted, 9s);
    } else {
      // The Watch's own deadline ended it.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
    }
    EXPECT_FALSE(nodes[i]->app.Close(Within(5s)));
  }
}

}  // namespace
}  // namespace grpcnode
