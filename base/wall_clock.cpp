/*
 * Turns epoch seconds into calendar fields through the C library's reentrant conversions, local or
 * UTC, which share one tm-to-CivilTime step.
 */
#include <node/base/wall_clock.h>

namespace node::base {
namespace {

CivilTime FromParts(const tm& parts, std::int64_t offset_sec, const char* zone) {
  CivilTime civil;
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  civil.year = parts.tm_year + 1900;
  civil.month = parts.tm_mon + 1;
  civil.day = parts.tm_mday;
  civil.hour = parts.tm_hour;
  civil.minute = parts.tm_min;
  civil.second = parts.tm_sec;
  civil.offset_sec = offset_sec;
  // Keeps zone non-null for callers that print it.
  civil.zone = zone != nullptr ? zone : "UTC";
  return civil;
}

}  // namespace

CivilTime LocalTime(std::int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  tm parts{};
  ::localtime_r(&t, &parts);
  return FromParts(parts, parts.tm_gmtoff, parts.tm_zone);
}

CivilTime UtcTime(std::int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  tm parts{};
  ::gmtime_r(&t, &parts);
  return FromParts(parts, 0, "UTC");
}

}  // namespace node::base
