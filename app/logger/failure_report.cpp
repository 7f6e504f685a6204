#include <node/app/logger/failure_report.h>

#include <algorithm>
#include <cstdio>

#include <node/base/wall_clock.h>

namespace node::logger {

std::string WriteErrorReport(std::int64_t sec, std::int32_t nsec, std::int64_t mono_ns,
                             std::string_view failure) {
  std::string text;
  AppendDefaultTime(text, sec, nsec, false);
  AppendMonotonic(text, mono_ns);
  text += " write error: ";
  text += failure;
  text += '\n';
  return text;
}

std::string NoCallerReport(std::int64_t sec, std::int32_t nsec) {
  std::string text;
  AppendDefaultTime(text, sec, nsec, true);
  text += " Logger.check error: failed to get caller\n";
  return text;
}

void AppendDefaultTime(std::string& out, std::int64_t sec, std::int32_t nsec, bool utc) {
  const base::CivilTime parts = utc ? base::UtcTime(sec) : base::LocalTime(sec);
  // Each piece is appended by what was written, never by what snprintf wanted: the
  // zone's abbreviation, which may be of any length, is appended on its own.
  char buf[96];
  auto append = [&out, &buf](int n) {
    if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
  };
  append(std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", parts.year, parts.month,
                       parts.day, parts.hour, parts.minute, parts.second));
  if (nsec != 0) {
    int n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nsec));
    while (n > 1 && buf[n - 1] == '0') --n;
    append(n);
  }
  // The offset's hours with every digit they have, as in the entry's time element.
  const long off = static_cast<long>(parts.offset_sec);
  const unsigned long abs_off =
      off < 0 ? 0UL - static_cast<unsigned long>(off) : static_cast<unsigned long>(off);
  append(std::snprintf(buf, sizeof buf, " %c%02lu%02lu ", off < 0 ? '-' : '+', abs_off / 3600,
                       abs_off / 60 % 60));
  out += parts.zone;
}

void AppendMonotonic(std::string& out, std::int64_t ns) {
  const std::int64_t abs_ns = ns < 0 ? -ns : ns;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, " m=%c%lld.%09lld", ns < 0 ? '-' : '+',
                              static_cast<long long>(abs_ns / 1000000000),
                              static_cast<long long>(abs_ns % 1000000000));
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace node::logger
