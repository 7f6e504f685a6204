// The gRPC server component "grpcServer", serving the health service on the
// configured listen addresses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include <node/app/app.h>
#include <node/app/component.h>
#include <node/base/context.h>
#include <node/base/error.h>
#include "health_service.h"

namespace grpcnode {

// The runnable component "grpcServer": a gRPC server on the configured listen
// addresses (grpcServer.listenAddrs) serving the standard health service,
// grpc.health.v1.Health, and any further services it is given.
//
// Init reads the addresses from the "config" component and fails when there are
// none. Run checks and binds every address (CheckListenAddresses) and returns once the
// server is up and the health status is SERVING; an address that can't be bound
// fails Run with a text that names it, and nothing is left listening. It logs the
// bound addresses, with the ports the system chose for port 0, at info level as
// "serving" on the logger "grpcServer".
//
// Close sets the health status to NOT_SERVING and ends every open Watch stream, then
// shuts the server down gracefully: calls in flight may finish until shortly before
// the deadline of Close's context (a tenth of the time left, at most one second, is
// kept back), then the rest are cancelled, and Close waits for the server's threads.
// A context without a deadline lets calls finish however long they take; one already
// done cancels them at once. When the threads have not ended by the deadline (a
// handler that doesn't return), Close fails and leaves them behind; a later Close
// waits for them again until its own deadline. Close without Run, and a Close after
// a successful one, do nothing.
//
// The component is used from one thread at a time, as the container does.
class GrpcServer final : public node::app::ComponentRunnable {
 public:
  // `services`: further services to host, kept by the caller for as long as this.
  explicit GrpcServer(std::vector<grpc::Service*> services = {});
  // Closes without a deadline; a shutdown left behind by a failed Close is left alone.
  ~GrpcServer() override;

  std::string Name() const override { return "grpcServer"; }
  node::base::Error Init(node::base::Context ctx, node::app::App& app) override;
  node::base::Error Run(node::base::Context ctx) override;
  node::base::Error Close(node::base::Context ctx) override;

  // The addresses bound by the last successful Run, ports chosen for 0 filled in.
  const std::vector<std::string>& BoundAddresses() const { return bound_; }

 private:
  struct Stopping;

  const std::vector<grpc::Service*> services_;
  std::vector<std::string> addrs_;
  std::vector<std::string> bound_;
  std::unique_ptr<HealthService> health_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<Stopping> stopping_;  // a shutdown under way, until it has ended
};

}  // namespace grpcnode
