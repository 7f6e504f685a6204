/*
 * Installs a callback that turns each gRPC library log record into one entry of a named logger,
 * which is built once and shared by all later calls.
 */
#include "grpc_library_log.h"

#include <grpc/support/log.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <node/app/logger/field.h>
#include <node/app/logger/log.h>

namespace grpcnode {
namespace {

// Never destroyed: the library's threads may still log while the process exits.
const node::logger::Logger& Log() {
  // A plain byte array has no destructor to run at exit, so the Logger built in it stays valid.
  alignas(node::logger::Logger) static unsigned char storage[sizeof(node::logger::Logger)];
  static const node::logger::Logger* const log =
      std::construct_at(reinterpret_cast<node::logger::Logger*>(storage),
                        node::logger::NewNamed("grpcServer").Named("grpc"));
  return *log;
}

void Write(gpr_log_func_args* args) {
  const char* file = args->file != nullptr ? args->file : "";
  const char* slash = std::strrchr(file, '/');
  const std::string source =
      std::string(slash != nullptr ? slash + 1 : file) + ":" + std::to_string(args->line);
  const std::string_view message = args->message != nullptr ? args->message : "";
  const node::logger::Level level = args->severity == GPR_LOG_SEVERITY_ERROR
                                        ? node::logger::Level::kInfo
                                        : node::logger::Level::kDebug;
  Log().Log(level, message, {node::logger::String("source", source)});
}

}  // namespace

void RouteGrpcLibraryLog() {
  // Builds the logger before the callback can run, so no library thread has to build it while
  // logging.
  Log();
  gpr_set_log_function(Write);
}

}  // namespace grpcnode
