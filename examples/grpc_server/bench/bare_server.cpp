// grpc_bare_server ADDRESS [CERT KEY]: the same health service as grpc_node's, on
// one address, with nothing else: no container, configuration or logger; TLS with
// the certificate chain CERT and its key KEY (PEM files) when given. It writes
// "serving <address>" (the port the system chose for 0 filled in) to standard error
// once the server is up, and shuts down as the component does at SIGINT or SIGTERM.
// The benchmark's baseline.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>

#include "health_service.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS [CERT KEY]\n", argv[0]);
    return 2;
  }
  // Blocked before gRPC starts a thread, so that only sigwait takes them.
  sigset_t exitSignals;
  sigemptyset(&exitSignals);
  sigaddset(&exitSignals, SIGINT);
  sigaddset(&exitSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &exitSignals, nullptr);

  const std::string addr = argv[1];
  grpcnode::HealthService health({grpc::health::v1::Health::service_full_name()});
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (argc == 4) {
    const auto read = [](const char* path) {
      std::ifstream in(path);
      std::ostringstream out;
      out << in.rdbuf();
      return out.str();
    };
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({read(argv[3]), read(argv[2])});
    credentials = grpc::SslServerCredentials(options);
  }
  builder.AddListeningPort(addr, credentials, &port);
  builder.RegisterService(&health);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port <= 0) {
    std::fprintf(stderr, "can't listen on %s\n", addr.c_str());
    return 1;
  }
  health.SetServing(true);
  std::fprintf(stderr, "serving %s%d\n", addr.substr(0, addr.rfind(':') + 1).c_str(), port);

  int sig = 0;
  sigwait(&exitSignals, &sig);
  health.Shutdown();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(59));
  server->Wait();
  return 0;
}
