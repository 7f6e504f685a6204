// The grpcServer component in a container of its own: what Run makes of each kind of
// address, and how Close meets its context's deadline with calls in flight.
#include "grpc_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <node/app/app.h>
#include <node/base/context.h>
#include <node/config/config.h>
#include "health.grpc.pb.h"
#include "nap.grpc.pb.h"

namespace grpcnode {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using grpc::health::v1::HealthCheckResponse;

std::unique_ptr<node::config::Config> ConfigWith(const std::vector<std::string>& addrs) {
  std::string yaml = "grpcServer:\n  listenAddrs:\n";
  if (addrs.empty()) yaml = "grpcServer:\n  listenAddrs: []\n";
  for (const std::string& addr : addrs) yaml += "    - '" + addr + "'\n";
  auto [cfg, err] = node::config::NewFromText(yaml);
  EXPECT_FALSE(err) << err.Message();
  return std::move(cfg);
}

// A component and its container with the configuration first, as the node has them.
struct Node {
  explicit Node(const std::vector<std::string>& addrs, std::vector<grpc::Service*> services = {})
      : cfg(ConfigWith(addrs)), server(std::move(services)) {
    app.Register(*cfg).Register(server);
  }
  std::unique_ptr<node::config::Config> cfg;
  GrpcServer server;
  node::app::App app;
};

node::base::Context Within(Clock::duration span) {
  // The cancel function is dropped: the deadline alone ends the context.
  return node::base::WithDeadline(node::base::Context::Background(), Clock::now() + span).first;
}

// A socket listening on 127.0.0.1 at a port the system chose: an address in use.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST(GrpcServerRun, FailureNamesTheAddressAndLeavesCloseHarmless) {
  const Listener inUse;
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
      {{""}, "listen on \"\": empty address"},
      // Addresses that would be free one by one but not together.
      {{twice, twice}, "listen on \"" + twice + "\": overlaps an earlier listen address"},
      {{"0.0.0.0:" + covered, "127.0.0.1:" + covered},
       "listen on \"127.0.0.1:" + covered + "\": overlaps an earlier listen address"},
      // The first address is fine: the one that fails is named.
      {{"127.0.0.1:0", "127.0.0.1:x"}, "listen on \"127.0.0.1:x\": invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addrs.back());
    Node n(c.addrs);
    const node::base::Error err = n.app.Start(node::base::Context::Background());
    EXPECT_EQ(err.Message(), "can't run service 'grpcServer': " + c.error);
    // The rollback has closed it once already; the node's shutdown closes it again.
    EXPECT_FALSE(n.app.Close(Within(5s)));
    EXPECT_TRUE(n.server.BoundAddresses().empty());
  }
}

TEST(GrpcServerRun, UnresolvableHostIsARunFailure) {
  Node n({"host.invalid:50051"});
  const std::string err = n.app.Start(node::base::Context::Background()).Message();
  // The resolver's own words vary with the host's setup.
  EXPECT_EQ(err.rfind("can't run service 'grpcServer': listen on \"host.invalid:50051\": "
                      "can't resolve host: ",
                      0),
            0u)
      << err;
}

TEST(GrpcServerInit, NoAddressIsAnInitFailure) {
  Node n({});
  EXPECT_EQ(n.app.Start(node::base::Context::Background()).Message(),
            "can't init service 'grpcServer': no listen address in grpcServer.listenAddrs");
  EXPECT_FALSE(n.app.Close(Within(5s)));
}

HealthCheckResponse::ServingStatus Check(const std::string& addr, grpc::Status* status) {
  auto stub = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::health::v1::HealthCheckRequest req;
  HealthCheckResponse resp;
  *status = stub->Check(&ctx, req, &resp);
  return resp.status();
}

TEST(GrpcServerClose, WithoutRunAndTwiceAfterRunDoNothing) {
  Node n({"127.0.0.1:0"});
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
  Check(addr, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(GrpcServerClose, EndsOpenWatchStreamsAfterTellingThemNotServing) {
  Node n({"127.0.0.1:0"});
  ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
  auto stub = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel(n.server.BoundAddresses()[0], grpc::InsecureChannelCredentials()));
  struct Stream {
    std::string service;
    HealthCheckResponse::ServingStatus first;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader;
  };
  Stream streams[] = {{"", HealthCheckResponse::SERVING, {}, {}},
                      {"no.such.Service", HealthCheckResponse::SERVICE_UNKNOWN, {}, {}},
                      {"", HealthCheckResponse::SERVING, {}, {}}};  // the client leaves
  for (Stream& s : streams) {
    s.ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(s.service);
    s.reader = stub->Watch(&s.ctx, req);
    HealthCheckResponse resp;
    ASSERT_TRUE(s.reader->Read(&resp));
    EXPECT_EQ(resp.status(), s.first);
  }
  streams[2].ctx.TryCancel();
  EXPECT_EQ(streams[2].reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  const auto start = Clock::now();
  EXPECT_FALSE(n.app.Close(Within(10s)));
  EXPECT_LT(Clock::now() - start, 2s);  // not held for the grace period

  HealthCheckResponse resp;
  ASSERT_TRUE(streams[0].reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  for (Stream* s : {&streams[0], &streams[1]}) {
    EXPECT_FALSE(s->reader->Read(&resp));
    const grpc::Status end = s->reader->Finish();
    EXPECT_EQ(end.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(end.error_message(), "server is shutting down");
  }
}

// Sleeps as asked; a negative time blocks until Release, counting the calls inside.
class NapService final : public grpcnode::test::Nap::Service {
 public:
  grpc::Status Sleep(grpc::ServerContext*, const grpcnode::test::NapRequest* req,
                     grpcnode::test::NapReply*) override {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    if (req->millis() >= 0) {
      cv_.wait_for(lock, std::chrono::milliseconds(req->millis()), [] { return false; });
    } else {
      cv_.wait(lock, [this] { return released_; });
    }
    --inside_;
    return grpc::Status::OK;
  }
  void WaitInside(int n) {
    std::unique_lock lock(mu_);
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

TEST(GrpcServerClose, CallInFlightFinishesBeforeCloseReturns) {
  NapService nap;
  Node n({"127.0.0.1:0"}, {&nap});
  ASSERT_FALSE(n.app.Start(node::base::Context::Background()));
  auto call = Nap(n.server.BoundAddresses()[0], 300);
  nap.WaitInside(1);

  const auto start = Clock::now();
  EXPECT_FALSE(n.app.Close(Within(5s)));
  const auto took = Clock::now() - start;
  EXPECT_TRUE(call.get().ok());
  EXPECT_LT(took, 2s);
}

TEST(GrpcServerClose, HandlerThatNeverReturnsDoesNotHoldClosePastItsDeadline) {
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
  EXPECT_GE(took, 850ms);
  EXPECT_LT(took, 1s);
  const grpc::Status status = call.get();
  // Cancelled by the server: the client sees the connection's end or the cancel.
  EXPECT_TRUE(status.error_code() == grpc::StatusCode::UNAVAILABLE ||
              status.error_code() == grpc::StatusCode::CANCELLED)
      << status.error_code() << " " << status.error_message();

  // Once the handler returns, a later Close finishes the shutdown it left behind.
  nap.Release();
  EXPECT_FALSE(n.app.Close(Within(5s)));
}

}  // namespace
}  // namespace grpcnode
