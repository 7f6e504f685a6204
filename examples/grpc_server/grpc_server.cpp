#include "grpc_server.h"

#include <grpc/support/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <node/app/logger/field.h>
#include <node/app/logger/log.h>
#include <node/config/config.h>
#include "listen_address.h"

namespace grpcnode {
namespace {

const node::logger::Logger log = node::logger::NewNamed("grpcServer");

using Clock = node::base::Context::Clock;

// The part of the time left to a Close that the grace period leaves for cancelling
// the calls still running and for the server's threads to end.
Clock::duration Reserve(Clock::duration left) {
  return std::min<Clock::duration>(left / 10, std::chrono::seconds(1));
}

gpr_timespec MonotonicIn(Clock::duration span) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max<Clock::duration>(span, Clock::duration::zero()));
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(ns.count(), GPR_TIMESPAN));
}

}  // namespace

// A server shutting down on a thread of its own, so that Close can stop waiting for
// it at its deadline. The thread owns the server and its health service once the
// shutdown is abandoned, and then ends them if it ever can.
struct GrpcServer::Stopping {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<HealthService> health;
  std::thread thread;

  // Waits until the shutdown has ended or `until`, when given, has passed.
  bool WaitUntil(std::optional<Clock::time_point> until) {
    std::unique_lock lock(mu);
    if (!until) {
      cv.wait(lock, [this] { return done; });
      return true;
    }
    return cv.wait_until(lock, *until, [this] { return done; });
  }
};

GrpcServer::GrpcServer(std::vector<grpc::Service*> services) : services_(std::move(services)) {}

GrpcServer::~GrpcServer() {
  if (stopping_ && !stopping_->WaitUntil(Clock::now())) {
    if (stopping_->thread.joinable()) stopping_->thread.detach();
    return;
  }
  (void)Close(node::base::Context::Background());
}

node::base::Error GrpcServer::Init(node::base::Context, node::app::App& app) {
  const auto* cfg = dynamic_cast<const node::config::Config*>(&app.MustComponent("config"));
  if (cfg == nullptr) return node::base::Error("component 'config' is not the configuration");
  addrs_ = cfg->GrpcServer.ListenAddrs;
  if (addrs_.empty()) return node::base::Error("no listen address in grpcServer.listenAddrs");
  return {};
}

node::base::Error GrpcServer::Run(node::base::Context) {
  if (server_ || stopping_) return node::base::Error("already running");
  if (addrs_.empty()) return node::base::Error("no listen address in grpcServer.listenAddrs");
  if (node::base::Error err = CheckListenAddresses(addrs_)) return err;

  // The health service answers for the server as a whole ("") and for itself.
  auto health = std::make_unique<HealthService>(
      std::vector<std::string>{grpc::health::v1::Health::service_full_name()});

  grpc::ServerBuilder builder;
  // gRPC would share a port with another process's listener; an address in use
  // must fail here instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::vector<int> ports(addrs_.size(), -1);
  for (std::size_t i = 0; i < addrs_.size(); ++i) {
    builder.AddListeningPort(addrs_[i], grpc::InsecureServerCredentials(), &ports[i]);
  }
  builder.RegisterService(health.get());
  for (grpc::Service* service : services_) builder.RegisterService(service);

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  for (std::size_t i = 0; i < addrs_.size(); ++i) {
    // The builder stops at the first address it can't bind and leaves that port 0.
    if (ports[i] <= 0) return ListenError(addrs_[i], "the gRPC server could not bind it");
  }
  if (!server) return node::base::Error("the gRPC server did not start");

  bound_.clear();
  for (std::size_t i = 0; i < addrs_.size(); ++i) bound_.push_back(WithPort(addrs_[i], ports[i]));
  std::string shown;
  for (const std::string& addr : bound_) shown += (shown.empty() ? "" : " ") + addr;

  health->SetServing(true);
  health_ = std::move(health);
  server_ = std::move(server);
  log.Info("serving", {node::logger::String("listenAddrs", shown)});
  return {};
}

node::base::Error GrpcServer::Close(node::base::Context ctx) {
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  std::optional<Clock::time_point> giveUp;
  if (deadline) {
    const Clock::duration left = std::max(*deadline - Clock::now(), Clock::duration::zero());
    giveUp = *deadline - Reserve(left) / 2;
  }

  if (!stopping_) {
    if (!server_) return {};
    log.Info("stop serving");
    // Watch streams never end by themselves: left open they would hold the graceful
    // shutdown until its deadline.
    health_->Shutdown();

    auto stopping = std::make_shared<Stopping>();
    stopping->server = std::move(server_);
    stopping->health = std::move(health_);
    std::optional<gpr_timespec> grace;
    if (ctx.Done()) {
      grace = gpr_now(GPR_CLOCK_MONOTONIC);
    } else if (deadline) {
      const Clock::duration left = *deadline - Clock::now();
      grace = MonotonicIn(left - Reserve(left));
    }
    const auto shutdown = [grace](Stopping& s) {
      if (grace) {
        s.server->Shutdown(*grace);
      } else {
        s.server->Shutdown();
      }
      s.server->Wait();
      std::lock_guard lock(s.mu);
      s.done = true;
      s.cv.notify_all();
    };
    try {
      // The thread keeps the state alive: Close may stop waiting for it.
      stopping->thread = std::thread([s = stopping, shutdown] { shutdown(*s); });
    } catch (const std::system_error&) {
      // No thread to be had (a process or thread limit): shut down on this one. The
      // grace period still ends in time; only a handler that never returns would
      // hold Close, up to the close watchdog.
      shutdown(*stopping);
    }
    stopping_ = std::move(stopping);
  }

  if (!stopping_->WaitUntil(giveUp)) {
    return node::base::Error(
        "the server's threads did not end by the close deadline: a call's handler is still "
        "running");
  }
  if (stopping_->thread.joinable()) stopping_->thread.join();
  stopping_->server.reset();
  stopping_->health.reset();
  stopping_.reset();
  log.Info("stopped serving");
  return {};
}

}  // namespace grpcnode
