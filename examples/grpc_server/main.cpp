// grpc_node: the node with one component of its own, "grpcServer", which serves the
// standard gRPC health service on the configured listen addresses. Options, start-up,
// signals and shutdown are the node's own (node::Main).
//
//   grpc_node [-c path] [-v] [-h]
#include <node/main.h>
#include "grpc_library_log.h"
#include "grpc_server.h"

int main(int argc, char** argv) {
  grpcnode::RouteGrpcLibraryLog();
  // Main ends the process itself and never returns, so the component outlives it.
  grpcnode::GrpcServer server;
  return node::Main(argc, argv, {&server});
}
