// The standard gRPC health service (grpc.health.v1.Health) of one server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "health.grpc.pb.h"

namespace grpcnode {

// The standard health service, grpc.health.v1.Health, of one server: one status for
// the server as a whole (the service name "") and for each service it hosts.
//
// Check answers the status at once, or NOT_FOUND for a name it doesn't know. Watch
// sends the status when the stream opens and again on each change (only the latest
// one when changes come faster than the client reads), SERVICE_UNKNOWN for a name it
// doesn't know; the stream stays open until the client leaves or Shutdown ends it.
//
// The status starts NOT_SERVING. Every member may be called from any thread.
class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  // `services`: the full names of the services the server hosts, besides "".
  explicit HealthService(std::vector<std::string> services = {});
  ~HealthService() override;

  // Replaces the names of the hosted services. Call it before the server starts
  // (the names are read unlocked).
  void SetServices(std::vector<std::string> services) { services_ = std::move(services); }

  // SERVING or NOT_SERVING, sent to every open Watch stream. Ignored after Shutdown.
  void SetServing(bool serving);
  // NOT_SERVING for good: every open Watch stream is sent it and then ended with
  // UNAVAILABLE, and a Watch opened later gets it and ends the same way. Open
  // streams would otherwise hold a graceful server shutdown until its deadline.
  void Shutdown();

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context,
      const grpc::health::v1::HealthCheckRequest* request) override;

 private:
  class Watcher;
  bool Known(std::string_view service) const;
  // Sends the current status to every open stream (`last`: and ends them).
  void Broadcast(bool last);
  // Drops `watcher`, once gRPC is done with it.
  void Forget(const Watcher* watcher);

  std::vector<std::string> services_;
  std::atomic<ServingStatus> status_;

  std::mutex mu_;  // over the three below; never held while calling into gRPC
  bool shutdown_ = false;
  std::uint64_t version_ = 0;  // counts status changes, so a stream never goes back
  // Each open stream's reactor, kept from Watch until gRPC's last call on it.
  std::unordered_map<const Watcher*, std::shared_ptr<Watcher>> watchers_;
};

}  // namespace grpcnode
