// The gRPC server component "grpcServer", serving the health service on the
// configured listen addresses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include <node/app/app.h>
#include <node/app/component.h>
#include <node/base/context.h>
#include <node/base/error.h>
#include "grpc_server_settings.h"
#include "health_service.h"
#include "listen_address.h"

namespace grpcnode {

// The runnable component "grpcServer": a gRPC server on the configured listen
// addresses (grpcServer.listenAddrs) serving the standard health service,
// grpc.health.v1.Health, and any further services it is given.
//
// Init reads the addresses from the "config" component, and the settings
// (GrpcServerSettings) from its grpcServer section unless they were given in code;
// it fails when there is no address or a setting is out of range. Run checks every address
// (CheckListenAddresses), reads and checks the TLS files, binds every address and returns once the
// server is up and the health status is SERVING, for the server ("") and for each service it hosts
// under its full name. An address that can't be bound, and a TLS file that can't be read or doesn't
// fit, fail Run with a text that names it, and nothing is left listening. Run logs the bound
// addresses, with the ports the system chose for port 0, at info level as "serving" on the logger
// "grpcServer".
//
// Close sets every health status to NOT_SERVING and ends every open Watch stream,
// then shuts the server down: it takes no new call, the calls in flight may finish
// for the shutdown grace (less when the context's deadline is nearer: a tenth of
// the time left, at most one second, is kept back), and once none is left, or the
// grace is over, every call still open is cancelled and every connection closed,
// idle ones and clients that read nothing included. Then Close waits for the
// server's threads. A context without a deadline leaves the grace as set; one
// already done cancels at once. When the threads have not ended by the deadline
// (a handler that doesn't return), Close fails and leaves them behind; a later
// Close waits for them again until its own deadline. Close without Run, and a
// Close after a successful one, do nothing.
//
// The component is used from one thread at a time, as the container does.
class GrpcServer final : public node::app::ComponentRunnable {
 public:
  // `services`: further services to host, kept by the caller for as long as this.
  // The settings are the configuration's (kGrpcServerSettings), read at Init.
  explicit GrpcServer(std::vector<grpc::Service*> services = {});
  // With settings given in code instead: the configuration's grpcServer keys
  // other than listenAddrs are not read.
  explicit GrpcServer(GrpcServerSettings settings, std::vector<grpc::Service*> services = {});
  // Closes without a deadline; a shutdown left behind by a failed Close is left alone.
  ~GrpcServer() override;

  std::string Name() const override { return "grpcServer"; }
  node::base::Error Init(node::base::Context ctx, node::app::App& app) override;
  node::base::Error Run(node::base::Context ctx) override;
  node::base::Error Close(node::base::Context ctx) override;

  // The addresses bound by the last successful Run, as the "serving" entry shows
  // them: ports chosen for 0 filled in.
  const std::vector<std::string>& BoundAddresses() const { return bound_; }

 private:
  struct Stopping;
  class CallCount;

  const std::optional<GrpcServerSettings> fixed_;  // the settings given in code, if any
  GrpcServerSettings settings_;                    // the ones in force, from Init on
  const std::vector<grpc::Service*> services_;
  std::vector<std::string> addrs_;
  std::vector<std::string> bound_;
  std::shared_ptr<CallCount> calls_;
  std::unique_ptr<HealthService> health_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<Stopping> stopping_;  // a shutdown under way, until it has ended
};

}  // namespace grpcnode
