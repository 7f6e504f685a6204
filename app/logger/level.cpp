/*
 * Maps a level to its text in a log line; the views refer to string literals, so they stay valid
 * throughout the run.
 */
#include <node/app/logger/level.h>

namespace node::logger {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  // Reached only by a value outside the enumeration, such as 7.
  return "LEVEL";
}

}  // namespace node::logger
