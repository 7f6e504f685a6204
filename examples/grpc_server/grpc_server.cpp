#include "grpc_server.h"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>
#include <grpcpp/support/server_interceptor.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <node/app/logger/field.h>
#include <node/app/logger/log.h>
#include <node/base/service_notify.h>
#include <node/config/config.h>
#include "tls_files.h"

namespace grpcnode {
namespace {

constinit const node::logger::ModuleLogger log("grpcServer");

using Clock = node::base::Context::Clock;

// The part of the time left to a Close that the grace period leaves for cancelling
// the calls still running and for the server's threads to end.
Clock::duration Reserve(Clock::duration left) {
  return std::min<Clock::duration>(left / 10, std::chrono::seconds(1));
}

gpr_timespec MonotonicAt(Clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max<Clock::duration>(at - Clock::now(), Clock::duration::zero()));
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(ns.count(), GPR_TIMESPAN));
}

// How long the last answers are given to leave once no call is open, before the
// connections are closed.
constexpr auto kFlushTime = std::chrono::milliseconds(50);

int Millis(std::chrono::nanoseconds span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 0, INT32_MAX));
}

// A builder plugin that hands the full names of every service the server hosts
// (its own, the reflection service, the caller's) to the health service before the
// server starts: the server registers them all before any plugin's InitServer.
class HostedServices final : public grpc::ServerBuilderPlugin {
 public:
  explicit HostedServices(HealthService& health) : health_(health) {}
  std::string name() override { return "grpcnode.hosted_services"; }
  void InitServer(grpc::ServerInitializer* si) override {
    health_.SetServices(*si->GetServiceList());
  }
  void Finish(grpc::ServerInitializer*) override {}
  void ChangeArguments(const std::string&, void*) override {}

 private:
  HealthService& health_;
};

// Sets up the builder plugins of one server: reflection on or off, then the hosted
// services' names (last, so that it sees the reflection service too). Loading the
// reflection library adds its plugin to every builder, so off means taking it out.
class Plugins final : public grpc::ServerBuilderOption {
 public:
  Plugins(HealthService& health, bool reflection) : health_(health), reflection_(reflection) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    const std::string reflection = grpc::reflection::ProtoServerReflectionPlugin().name();
    const auto isReflection = [&](const std::unique_ptr<grpc::ServerBuilderPlugin>& p) {
      return p->name() == reflection;
    };
    const bool present = std::any_of(plugins->begin(), plugins->end(), isReflection);
    if (!reflection_) {
      std::erase_if(*plugins, isReflection);
    } else if (!present) {
      plugins->push_back(std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>());
    }
    plugins->push_back(std::make_unique<HostedServices>(health_));
  }

 private:
  HealthService& health_;
  const bool reflection_;
};

node::base::Error CheckSettings(const GrpcServerSettings& s) {
  const auto negative = [](std::string_view key) {
    return node::base::Error("grpcServer." + std::string(key) + " must not be negative");
  };
  const auto tooLarge = [](std::string_view key) {
    return node::base::Error("grpcServer." + std::string(key) +
                             " must be at most 2147483647 bytes");
  };
  using std::chrono::nanoseconds;
  if (s.ShutdownGrace < nanoseconds::zero()) return negative("shutdownGrace");
  if (s.Keepalive.MinPingInterval < nanoseconds::zero()) {
    return negative("keepalive.minPingInterval");
  }
  if (s.Keepalive.MaxConnectionAge < nanoseconds::zero()) {
    return negative("keepalive.maxConnectionAge");
  }
  if (s.Keepalive.MaxConnectionAgeGrace < nanoseconds::zero()) {
    return negative("keepalive.maxConnectionAgeGrace");
  }
  if (s.MaxReceiveMessageSize > INT32_MAX) return tooLarge("maxReceiveMessageSize");
  if (s.MaxSendMessageSize > INT32_MAX) return tooLarge("maxSendMessageSize");
  return {};
}

}  // namespace

const node::config::Settings<GrpcServerSettings> kGrpcServerSettings(
    node::config::InSection{"grpcServer"},
    node::config::Keys<GrpcServerSettings>("grpcnode.GrpcServerSettings")
        .Section("tls", &GrpcServerSettings::Tls,
                 node::config::Keys<GrpcTlsSettings>("grpcnode.Tls")
                     .Key("certFile", &GrpcTlsSettings::CertFile)
                     .Key("keyFile", &GrpcTlsSettings::KeyFile)
                     .Key("clientCaFile", &GrpcTlsSettings::ClientCaFile))
        .Key("shutdownGrace", &GrpcServerSettings::ShutdownGrace)
        .Section("keepalive", &GrpcServerSettings::Keepalive,
                 node::config::Keys<GrpcKeepaliveSettings>("grpcnode.Keepalive")
                     .Key("minPingInterval", &GrpcKeepaliveSettings::MinPingInterval)
                     .Key("permitWithoutCalls", &GrpcKeepaliveSettings::PermitWithoutCalls)
                     .Key("maxConnectionAge", &GrpcKeepaliveSettings::MaxConnectionAge)
                     .Key("maxConnectionAgeGrace", &GrpcKeepaliveSettings::MaxConnectionAgeGrace))
        .Key("maxReceiveMessageSize", &GrpcServerSettings::MaxReceiveMessageSize)
        .Key("maxSendMessageSize", &GrpcServerSettings::MaxSendMessageSize)
        .Key("reflection", &GrpcServerSettings::Reflection));

// The calls the server has in flight, counted by an interceptor that lives as long
// as its call, so that a shutdown can close the connections as soon as no call is
// left instead of waiting for idle clients to go.
class GrpcServer::CallCount {
 public:
  // The interceptors' maker, which the server keeps; the count outlives it.
  class Factory final : public grpc::experimental::ServerInterceptorFactoryInterface {
   public:
    explicit Factory(std::shared_ptr<CallCount> count) : count_(std::move(count)) {}
    grpc::experimental::Interceptor* CreateServerInterceptor(
        grpc::experimental::ServerRpcInfo*) override {
      {
        std::lock_guard lock(count_->mu_);
        ++count_->open_;
      }
      return new Tracker(count_);
    }

   private:
    std::shared_ptr<CallCount> count_;
  };

  // Waits until no call is open or `until` has passed; true for none open.
  bool WaitNone(Clock::time_point until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [this] { return open_ == 0; });
  }

 private:
  class Tracker final : public grpc::experimental::Interceptor {
   public:
    explicit Tracker(std::shared_ptr<CallCount> count) : count_(std::move(count)) {}
    ~Tracker() override {
      std::lock_guard lock(count_->mu_);
      if (--count_->open_ == 0) count_->cv_.notify_all();
    }
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
      methods->Proceed();
    }

   private:
    const std::shared_ptr<CallCount> count_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  long open_ = 0;  // guarded by mu_
};

// A server shutting down on a thread of its own, so that Close can stop waiting for
// it at its deadline. The thread owns the server and its health service once the
// shutdown is abandoned, and then ends them if it ever can.
struct GrpcServer::Stopping {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<HealthService> health;
  std::shared_ptr<CallCount> calls;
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

GrpcServer::GrpcServer(GrpcServerSettings settings, std::vector<grpc::Service*> services)
    : fixed_(std::move(settings)), services_(std::move(services)) {}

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
  addrs_ = cfg->GrpcServer.ListenAddrs.ToVector();
  if (addrs_.empty()) return node::base::Error("no listen address in grpcServer.listenAddrs");
  settings_ = fixed_ ? *fixed_ : kGrpcServerSettings.Get(*cfg);
  return CheckSettings(settings_);
}

node::base::Error GrpcServer::Run(node::base::Context) {
  if (server_ || stopping_) return node::base::Error("already running");
  if (addrs_.empty()) return node::base::Error("no listen address in grpcServer.listenAddrs");
  if (node::base::Error err = CheckSettings(settings_)) return err;
  std::vector<ListenAddress> addrs;
  if (node::base::Error err = CheckListenAddresses(addrs_, addrs)) return err;
  auto [credentials, tlsErr] = ServerCredentialsFrom(settings_);
  if (tlsErr) return tlsErr;

  auto health = std::make_unique<HealthService>();
  auto calls = std::make_shared<CallCount>();

  grpc::ServerBuilder builder;
  // gRPC would share a port with another process's listener; an address in use
  // must fail here instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             Millis(settings_.Keepalive.MinPingInterval));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS,
                             settings_.Keepalive.PermitWithoutCalls ? 1 : 0);
  if (settings_.Keepalive.MaxConnectionAge > std::chrono::nanoseconds::zero()) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS,
                               Millis(settings_.Keepalive.MaxConnectionAge));
  }
  if (settings_.Keepalive.MaxConnectionAgeGrace > std::chrono::nanoseconds::zero()) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS,
                               Millis(settings_.Keepalive.MaxConnectionAgeGrace));
  }
  builder.SetMaxReceiveMessageSize(static_cast<int>(settings_.MaxReceiveMessageSize));
  builder.SetMaxSendMessageSize(static_cast<int>(settings_.MaxSendMessageSize));
  builder.SetOption(std::make_unique<Plugins>(*health, settings_.Reflection));
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counting;
  counting.push_back(std::make_unique<CallCount::Factory>(calls));
  builder.experimental().SetInterceptorCreators(std::move(counting));

  std::vector<int> ports(addrs.size(), -1);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    builder.AddListeningPort(addrs[i].grpc, credentials, &ports[i]);
  }
  builder.RegisterService(health.get());
  for (grpc::Service* service : services_) builder.RegisterService(service);

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  const bool refused =
      !server || std::any_of(ports.begin(), ports.end(), [](int p) { return p <= 0; });
  if (refused) {
    // The addresses could be bound a moment ago: the TLS files are the likelier cause.
    if (node::base::Error err = CheckTlsFiles(settings_)) return err;
  }
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    // The builder stops at the first address it can't bind and leaves that port 0.
    if (ports[i] <= 0) return ListenError(addrs[i].configured, "the gRPC server could not bind it");
  }
  if (!server) return node::base::Error("the gRPC server did not start");

  bound_.clear();
  for (std::size_t i = 0; i < addrs.size(); ++i) bound_.push_back(Shown(addrs[i], ports[i]));
  std::string shown;
  for (const std::string& addr : bound_) shown += (shown.empty() ? "" : " ") + addr;

  health->SetServing(true);
  health_ = std::move(health);
  calls_ = std::move(calls);
  server_ = std::move(server);
  log->Info("serving", {node::logger::String("listenAddrs", shown)});
  // Where a service manager shows the process's state, too: a port the system chose
  // is found there as well.
  node::base::SetServiceStatusNote(Name(), "serving on " + shown);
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
    log->Info("stop serving");
    node::base::SetServiceStatusNote(Name(), "");
    // Watch streams never end by themselves: left open they would hold the graceful
    // shutdown until the grace is over.
    health_->Shutdown();

    auto stopping = std::make_shared<Stopping>();
    stopping->server = std::move(server_);
    stopping->health = std::move(health_);
    stopping->calls = std::move(calls_);
    Clock::time_point graceEnd =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(settings_.ShutdownGrace);
    if (ctx.Done()) {
      graceEnd = Clock::now();
    } else if (deadline) {
      const Clock::duration left = *deadline - Clock::now();
      graceEnd = std::min(graceEnd, *deadline - Reserve(left));
    }
    const auto shutdown = [graceEnd](Stopping& s) {
      s.server->Shutdown(MonotonicAt(graceEnd));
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
      // grace period still ends in time; idle connections hold it that long, and
      // only a handler that never returns would hold Close, up to the close
      // watchdog.
      shutdown(*stopping);
    }
    stopping_ = std::move(stopping);

    // Once no call is left, the connections still open are idle (or their clients
    // are gone without a word): close them now instead of at the grace's end,
    // after a moment for the last answers to leave. The shutdown may not have begun
    // on its thread when the count first reads zero, and a cancel before it has no
    // effect, so it is repeated until the server is down or the grace is over.
    const auto settled = [&] {
      return !stopping_->WaitUntil(std::min(Clock::now() + kFlushTime, graceEnd)) &&
             stopping_->calls->WaitNone(Clock::now());
    };
    if (stopping_->calls->WaitNone(graceEnd) && settled()) {
      do {
        grpc_server_cancel_all_calls(stopping_->server->c_server());
      } while (!stopping_->WaitUntil(std::min(Clock::now() + kFlushTime, graceEnd)) &&
               Clock::now() < graceEnd);
    }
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
  log->Info("stopped serving");
  return {};
}

}  // namespace grpcnode
