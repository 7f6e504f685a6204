#include "health_service.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace grpcnode {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One Watch stream. gRPC allows one write in flight per stream, so a status that
// comes while a write is out waits in `pending_` (a newer one replaces it), and the
// stream is finished only once no write is out. What to do next is decided under
// the lock and done after it is released: gRPC may run a reaction (OnWriteDone,
// OnDone) on the very thread that starts an operation.
class HealthService::Watcher final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  Watcher(HealthService& service, bool known) : service_(service), known_(known) {}

  // Queues `status` (SERVICE_UNKNOWN instead for an unknown name) of change
  // `version` unless a later change has been seen; `last` ends the stream after it.
  void Send(ServingStatus status, bool last, std::uint64_t version) {
    Step step;
    {
      std::lock_guard lock(mu_);
      if (seen_ && version < version_) return;
      seen_ = true;
      version_ = version;
      if (!known_) status = HealthCheckResponse::SERVICE_UNKNOWN;
      if (status != queued_) {
        queued_ = status;
        pending_ = status;
      }
      ending_ = ending_ || last;
      step = Next();
    }
    Do(step);
  }

  void OnWriteDone(bool ok) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok) cancelled_ = true;
      step = Next();
    }
    Do(step);
  }

  void OnCancel() override {
    Step step;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      step = Next();
    }
    Do(step);
  }

  // gRPC's last call on this reactor.
  void OnDone() override { service_.Forget(this); }

 private:
  enum class Step { kNone, kWrite, kFinishCancelled, kFinishShutdown };

  // Claims the next step unless a write is out. Called with mu_ held.
  Step Next() {
    if (finished_ || writing_) return Step::kNone;
    if (cancelled_) {
      finished_ = true;
      return Step::kFinishCancelled;
    }
    if (pending_) {
      out_.set_status(*pending_);
      pending_.reset();
      writing_ = true;
      return Step::kWrite;
    }
    if (ending_) {
      finished_ = true;
      return Step::kFinishShutdown;
    }
    return Step::kNone;
  }

  // Called without mu_; the step was claimed under it, so nobody else does it.
  void Do(Step step) {
    switch (step) {
      case Step::kNone:
        return;
      case Step::kWrite:
        StartWrite(&out_);
        return;
      case Step::kFinishCancelled:
        Finish(grpc::Status::CANCELLED);
        return;
      case Step::kFinishShutdown:
        Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down"));
        return;
    }
  }

  HealthService& service_;
  const bool known_;
  std::mutex mu_;
  HealthCheckResponse out_;  // read by the write in flight; set only when none is
  bool seen_ = false;
  std::uint64_t version_ = 0;
  std::optional<ServingStatus> queued_;
  std::optional<ServingStatus> pending_;
  bool writing_ = false;
  bool cancelled_ = false;
  bool ending_ = false;
  bool finished_ = false;
};

HealthService::HealthService(std::vector<std::string> services)
    : services_(std::move(services)), status_(HealthCheckResponse::NOT_SERVING) {}

// A server is shut down before its services go, and gRPC has ended every stream.
HealthService::~HealthService() = default;

bool HealthService::Known(std::string_view service) const {
  return service.empty() ||
         std::find(services_.begin(), services_.end(), service) != services_.end();
}

void HealthService::SetServing(bool serving) {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    status_.store(serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING);
    ++version_;
  }
  Broadcast(false);
}

void HealthService::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    status_.store(HealthCheckResponse::NOT_SERVING);
    ++version_;
  }
  Broadcast(true);
}

void HealthService::Broadcast(bool last) {
  std::vector<std::shared_ptr<Watcher>> watchers;
  ServingStatus status;
  std::uint64_t version;
  {
    std::lock_guard lock(mu_);
    watchers.reserve(watchers_.size());
    for (const auto& [key, watcher] : watchers_) watchers.push_back(watcher);
    status = status_.load();
    version = version_;
  }
  for (const auto& watcher : watchers) watcher->Send(status, last, version);
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* context,
                                               const HealthCheckRequest* request,
                                               HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (!Known(request->service())) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
  } else {
    response->set_status(status_.load());
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext*, const HealthCheckRequest* request) {
  auto watcher = std::make_shared<Watcher>(*this, Known(request->service()));
  ServingStatus status;
  std::uint64_t version;
  bool last;
  {
    std::lock_guard lock(mu_);
    watchers_.emplace(watcher.get(), watcher);
    status = status_.load();
    version = version_;
    last = shutdown_;
  }
  // gRPC holds the operations started here until it has the reactor, so OnDone,
  // which drops the map's reference, can't come before the return.
  watcher->Send(status, last, version);
  return watcher.get();
}

void HealthService::Forget(const Watcher* watcher) {
  std::shared_ptr<Watcher> gone;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = watchers_.find(watcher);
  if (it == watchers_.end()) return;
  gone = std::move(it->second);
  watchers_.erase(it);
}

}  // namespace grpcnode
