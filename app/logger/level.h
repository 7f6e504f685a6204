// The levels of log entries and their texts in a log line.
#pragma once

#include <cstdint>
#include <string_view>

namespace node::logger {

// Levels, lowest first. DPanic and Panic lie between Error and Fatal; the node never
// writes them.
enum class Level : std::uint8_t { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// The level's text in a log line: "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC",
// "FATAL".
std::string_view LevelText(Level level);

}  // namespace node::logger
