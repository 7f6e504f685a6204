// The monotonic clock as one integer, for deadlines that signal handlers and exit
// paths compare.
#pragma once

#include <time.h>

#include <cstdint>

namespace node::base {

// Nanoseconds on the monotonic clock (CLOCK_MONOTONIC), from an unspecified start;
// never goes back. Async-signal-safe: it calls only clock_gettime, which
// std::chrono::steady_clock is not promised to be.
inline std::int64_t MonotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace node::base
