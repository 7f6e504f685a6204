// The wall clock and the local time zone, for timestamps.
#pragma once

#include <time.h>

#include <cstdint>

namespace node::base {

// A reading of the wall clock (CLOCK_REALTIME): seconds since the epoch and the
// nanoseconds within the second.
struct WallTime {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
};

// The wall clock now. Async-signal-safe: it calls only clock_gettime.
inline WallTime WallNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return WallTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int32_t>(t.tv_nsec)};
}

// A second of the calendar as a zone shows it.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t offset_sec = 0;  // east of UTC
  const char* zone = "UTC";     // the zone's abbreviation, of any length; never null
};

// `sec` in the local time zone (TZ when set, else the system's setting), or in UTC.
// Thread-safe (localtime_r); the zone's abbreviation lives as long as the process.
CivilTime LocalTime(std::int64_t sec);
CivilTime UtcTime(std::int64_t sec);

}  // namespace node::base
