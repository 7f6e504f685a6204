// The texts of the logging facility's own failure reports, written on its error
// output when an entry can't be written or has no caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace node::logger {

// "<time> m=<monotonic> write error: <failure>\n": the entry time at `sec`, `nsec` in
// its local default text form, the monotonic reading `mono_ns` at the entry, and the
// text of the write failure.
std::string WriteErrorReport(std::int64_t sec, std::int32_t nsec, std::int64_t mono_ns,
                             std::string_view failure);

// "<time> Logger.check error: failed to get caller\n", the entry time in UTC.
std::string NoCallerReport(std::int64_t sec, std::int32_t nsec);

// The default text form of an instant: "2024-03-05 18:02:11.4079 +0300 +03", the
// fraction in up to nine digits without trailing zeros (and without the point when
// zero), then the offset and the zone's abbreviation; "+0000 UTC" when `utc`.
void AppendDefaultTime(std::string& out, std::int64_t sec, std::int32_t nsec, bool utc);

// " m=+1.000000002": a monotonic reading of `ns` nanoseconds, sign, seconds and nine digits.
void AppendMonotonic(std::string& out, std::int64_t ns);

}  // namespace node::logger
