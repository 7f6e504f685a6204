#include <node/app/logger/console_encoder.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <node/base/utf8.h>

namespace node::logger {
namespace {

// Which bytes of a text need more than a copy: 1 for an escape, 2 for the start of
// a possible UTF-8 sequence.
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void Append2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// The parts of a time text that stay the same for a whole second: the date and time
// up to the "." before the milliseconds, and the zone.
struct SecondText {
  std::int64_t sec = INT64_MIN;
  std::int32_t offset = 0;
  std::uint8_t head_len = 0, zone_len = 0;
  char head[32];  // a year of up to 13 characters, then "-MM-DDTHH:MM:SS."
  char zone[12];  // "Z", or a sign, two to six digits of hours and two of minutes
};

void FormatSecond(SecondText& t, std::int64_t sec, std::int32_t offset) {
  const std::int64_t local = sec + offset;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  char* p = t.head;
  if (year >= 0 && year <= 9999) {
    Append2(p, static_cast<unsigned>(year / 100));
    Append2(p + 2, static_cast<unsigned>(year % 100));
    p += 4;
  } else {
    p += std::snprintf(p, 16, "%04lld", static_cast<long long>(year));
  }
  *p++ = '-';
  Append2(p, month);
  p[2] = '-';
  Append2(p + 3, day);
  p[5] = 'T';
  Append2(p + 6, static_cast<unsigned>(secs / 3600));
  p[8] = ':';
  Append2(p + 9, static_cast<unsigned>(secs / 60 % 60));
  p[11] = ':';
  Append2(p + 12, static_cast<unsigned>(secs % 60));
  p[14] = '.';
  p += 15;
  t.head_len = static_cast<std::uint8_t>(p - t.head);
  char* z = t.zone;
  if (offset == 0) {
    *z++ = 'Z';
  } else {
    // No zone is a hundred hours from UTC, but a zone file can say so: the hours are
    // then written with every digit they have rather than cut or clamped, so the
    // offset stays true to the local time written before it.
    const std::uint32_t off =
        offset < 0 ? 0u - static_cast<std::uint32_t>(offset) : static_cast<std::uint32_t>(offset);
    *z++ = offset < 0 ? '-' : '+';
    char digits[8];
    char* const end = digits + sizeof digits;
    char* d = end;
    for (std::uint32_t hours = off / 3600; hours != 0 || end - d < 2; hours /= 10) {
      *--d = static_cast<char>('0' + hours % 10);
    }
    std::memcpy(z, d, static_cast<size_t>(end - d));
    z += end - d;
    Append2(z, off / 60 % 60);
    z += 2;
  }
  t.zone_len = static_cast<std::uint8_t>(z - t.zone);
  t.sec = sec;
  t.offset = offset;
}

char* WriteTime(char* p, const EntryTime& time) {
  // Entries come many to a second: the second's text is made once per thread.
  static thread_local SecondText cache __attribute__((tls_model("initial-exec")));
  if (cache.sec != time.sec || cache.offset != time.offset) {
    FormatSecond(cache, time.sec, time.offset);
  }
  std::memcpy(p, cache.head, cache.head_len);
  p += cache.head_len;
  const unsigned ms = static_cast<unsigned>(time.nsec) / 1000000;
  p[0] = static_cast<char>('0' + ms / 100);
  Append2(p + 1, ms % 100);
  p += 3;
  std::memcpy(p, cache.zone, cache.zone_len);
  return p + cache.zone_len;
}
constexpr size_t kMaxTime = sizeof SecondText::head + 3 + sizeof SecondText::zone;

char* WriteText(char* p, std::string_view text) {
  if (text.empty()) return p;
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* WriteShortCaller(char* p, std::string_view file, unsigned line) {
  const size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  p = WriteText(p, file);
  *p++ = ':';
  char digits[16];
  char* end = digits + sizeof digits;
  char* d = end;
  do {
    *--d = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line != 0);
  const size_t n = static_cast<size_t>(end - d);
  std::memcpy(p, d, n);
  return p + n;
}
constexpr size_t kMaxLine = 11;  // ":" and up to ten digits

// At most six bytes out for each byte in.
char* WriteEscaped(char* p, std::string_view text) {
  if (text.empty()) return p;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    const std::uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const size_t len = base::DecodeUtf8(s + i, n - i);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    std::memcpy(p, s + run, i - run);
    p += i - run;
    switch (c) {
      case '"':
        p = WriteText(p, "\\\"");
        break;
      case '\\':
        p = WriteText(p, "\\\\");
        break;
      case '\n':
        p = WriteText(p, "\\n");
        break;
      case '\r':
        p = WriteText(p, "\\r");
        break;
      case '\t':
        p = WriteText(p, "\\t");
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          std::memcpy(p, esc, 6);
          p += 6;
        } else {
          p = WriteText(p, "\\ufffd");
        }
    }
    run = ++i;
  }
  std::memcpy(p, s + run, n - run);
  return p + (n - run);
}

// The longest number text: "-9223372036854775808", "18446744073709551615", or the
// shortest form of a double such as "-2.2250738585072014e-308".
constexpr size_t kMaxNumber = 32;

template <class T>
char* WriteNumber(char* p, T value) {
  return std::to_chars(p, p + kMaxNumber, value).ptr;
}

char* WriteValue(char* p, const Field& field) {
  switch (field.kind()) {
    case Field::Kind::kText:
    case Field::Kind::kError:
      *p++ = '"';
      p = WriteEscaped(p, field.text());
      *p++ = '"';
      return p;
    case Field::Kind::kInt:
      return WriteNumber(p, field.int_value());
    case Field::Kind::kUint:
      return WriteNumber(p, field.uint_value());
    case Field::Kind::kBool:
      return WriteText(p, field.bool_value() ? "true" : "false");
    case Field::Kind::kFloat: {
      const double v = field.float_value();
      if (std::isnan(v)) return WriteText(p, "\"NaN\"");
      if (std::isinf(v)) return WriteText(p, v > 0 ? "\"+Inf\"" : "\"-Inf\"");
      // Shortest text that reads back as the same double.
      return WriteNumber(p, v);
    }
  }
  return p;
}

char* WriteMember(char* p, const Field& field) {
  *p++ = '"';
  p = WriteEscaped(p, field.key());
  p = WriteText(p, "\": ");
  return WriteValue(p, field);
}
size_t MaxMember(const Field& field) {
  return 6 * (field.key().size() + field.text().size()) + 6 + kMaxNumber;
}

}  // namespace

void AppendTime(std::string& out, const EntryTime& time) {
  char buf[kMaxTime];
  out.append(buf, static_cast<size_t>(WriteTime(buf, time) - buf));
}

void AppendShortCaller(std::string& out, std::string_view file, unsigned line) {
  const size_t start = out.size();
  out.resize(start + file.size() + kMaxLine);
  out.resize(static_cast<size_t>(WriteShortCaller(out.data() + start, file, line) - out.data()));
}

void AppendEscaped(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.resize(start + 6 * text.size());
  out.resize(static_cast<size_t>(WriteEscaped(out.data() + start, text) - out.data()));
}

void AppendMember(std::string& out, const Field& field) {
  const size_t start = out.size();
  out.resize(start + MaxMember(field));
  out.resize(static_cast<size_t>(WriteMember(out.data() + start, field) - out.data()));
}

size_t MaxEncodedSize(const Entry& entry) {
  size_t n = kMaxTime + 1 + 6 + 1 + entry.name.size() + 1 + entry.file.size() + kMaxLine + 1 +
             entry.message.size() + 2 + entry.own_members.size() + 1 + 1 + entry.stack.size() + 1;
  for (const Field& f : entry.fields) n += 2 + MaxMember(f);
  return n;
}

namespace {

// The elements before the message, up to the tab that precedes it.
__attribute__((always_inline)) inline char* WriteHead(char* p, const Entry& entry) {
  p = WriteTime(p, entry.time);
  *p++ = '\t';
  p = WriteText(p, LevelText(entry.level));
  if (!entry.name.empty()) {
    *p++ = '\t';
    p = WriteText(p, entry.name);
  }
  if (entry.has_caller) {
    *p++ = '\t';
    p = WriteShortCaller(p, entry.file, entry.line);
  }
  *p++ = '\t';
  return p;
}

// The elements after the message, to the final line feed.
__attribute__((always_inline)) inline char* WriteTail(char* p, const Entry& entry) {
  if (!entry.own_members.empty() || !entry.fields.empty()) {
    p = WriteText(p, "\t{");
    p = WriteText(p, entry.own_members);
    bool first = entry.own_members.empty();
    for (const Field& f : entry.fields) {
      if (!first) p = WriteText(p, ", ");
      p = WriteMember(p, f);
      first = false;
    }
    *p++ = '}';
  }
  if (!entry.stack.empty()) {
    *p++ = '\n';
    p = WriteText(p, entry.stack);
  }
  *p++ = '\n';
  return p;
}

}  // namespace

size_t EncodeEntry(char* out, const Entry& entry) {
  char* p = WriteHead(out, entry);
  p = WriteText(p, entry.message);
  return static_cast<size_t>(WriteTail(p, entry) - out);
}

size_t EncodeEntryAround(char* out, const Entry& entry, size_t* message_at) {
  char* p = WriteHead(out, entry);
  *message_at = static_cast<size_t>(p - out);
  return static_cast<size_t>(WriteTail(p, entry) - out);
}

}  // namespace node::logger
