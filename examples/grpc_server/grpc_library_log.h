// The gRPC library's own log lines, routed through the node's logger.
#pragma once

namespace grpcnode {

// Sends the gRPC library's own log lines, which it would write to standard error in
// a layout of its own, through the logger "grpcServer.grpc" in the node's line
// format: the library's text as the message, its source file and line in the field
// `source`; its debug and info lines at debug level, its errors at info level (the
// library reports there what it recovers from; what fails the server comes back as
// an error to the component). Call once, before the first use of gRPC.
void RouteGrpcLibraryLog();

}  // namespace grpcnode
