#include <node/app/logger/console_encoder.h>

#include <emmintrin.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <node/base/utf8.h>

namespace node::logger {
namespace {

// Room that WriteEscaped needs after what it writes.
constexpr size_t kEscapeSlack = 16;

// The bytes copied as they are in any case are those from 0x20 to 0x7F other than
// the double quote and the backslash. A mask of the 16 bytes of `v` that are not:
// a signed comparison with 0x20 finds both the control bytes and those at 0x80 and
// above, which may begin a UTF-8 sequence.
inline unsigned SpecialBytes(__m128i v) {
  const __m128i hit = _mm_or_si128(
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// The 16 bytes at `s`, of which only the first `n` (under 16) belong to the text.
// Within one page they are read in place: no fault can come of the bytes after the
// text, and those bytes are never used. Otherwise they are read from a copy.
__attribute__((no_sanitize("address", "thread"))) inline __m128i LoadTail(const char* s, size_t n) {
  if ((reinterpret_cast<std::uintptr_t>(s) & 4095) <= 4096 - 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  }
  alignas(16) char tail[16] = {};
  std::memcpy(tail, s, n);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
}

// Copies the bytes at the start of the `n` at `s` that are copied as they are, 16 at
// a time, to `p`, advancing it, and returns how many. May store up to 15 bytes past
// those it copies (kEscapeSlack), which the caller's later writes replace. Whether a
// block is plain throughout, as most are, is a branch, so what follows does not wait
// for the bytes to be classified.
__attribute__((always_inline)) inline size_t CopyPlain(char*& p, const char* s, size_t n) {
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    if (const unsigned hits = SpecialBytes(v); hits != 0) {
      const auto plain = static_cast<size_t>(__builtin_ctz(hits));
      p += plain;
      return i + plain;
    }
    p += 16;
  }
  const size_t left = n - i;
  if (left == 0) return n;
  const __m128i v = LoadTail(s + i, left);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  if (const unsigned hits = SpecialBytes(v) & ((1u << left) - 1); hits != 0) {
    const auto plain = static_cast<size_t>(__builtin_ctz(hits));
    p += plain;
    return i + plain;
  }
  p += left;
  return n;
}

// Copies the `n` bytes at `from`, which has room for them rounded up to 16, in
// blocks of 16: it may store up to 15 bytes more after them.
inline char* CopyBlocks(char* p, const char* from, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
  return p + n;
}

// Copies the `n` bytes at `from` to `p` and returns the end of the copy. Texts of up
// to 32 bytes, most of an entry's parts, are copied by two loads and two stores that
// overlap as much as needed, without a call and without reading or writing a byte
// outside them.
inline char* Copy(char* p, const char* from, size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(p, &head, 8);
      std::memcpy(p + n - 8, &tail, 8);
    } else if (n >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(p, &head, 4);
      std::memcpy(p + n - 4, &tail, 4);
    } else if (n != 0) {
      p[0] = from[0];
      p[n / 2] = from[n / 2];
      p[n - 1] = from[n - 1];
    }
  } else if (n <= 32) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16), tail);
  } else {
    std::memcpy(p, from, n);
  }
  return p + n;
}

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
  char head[32] = {};  // a year of up to 13 characters, then "-MM-DDTHH:MM:SS."
  char zone[12] = {};  // "Z", or a sign, two to six digits of hours and two of minutes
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

// The whole time text of one millisecond, and what it was made from: the
// milliseconds since the epoch and the offset.
struct MilliText {
  std::int64_t ms = INT64_MIN;
  std::int32_t offset = 0;
  std::uint32_t len = 0;
  alignas(16) char text[48] = {};  // head, three digits of milliseconds, zone
};
static_assert(sizeof SecondText::head + 3 + sizeof SecondText::zone <= sizeof MilliText::text);

// Entries come many to a millisecond: its text is made once per thread, from the
// second's, which is made once per second. Constant-initialised: no guard to check.
constinit thread_local SecondText second_text __attribute__((tls_model("initial-exec")));
constinit thread_local MilliText milli_text __attribute__((tls_model("initial-exec")));

__attribute__((noinline)) void MakeMilliText(const EntryTime& time, std::int64_t since_epoch) {
  SecondText& second = second_text;
  MilliText& milli = milli_text;
  if (second.sec != time.sec || second.offset != time.offset) {
    FormatSecond(second, time.sec, time.offset);
  }
  const auto ms = static_cast<unsigned>(time.nsec) / 1000000;
  char* t = milli.text;
  std::memcpy(t, second.head, second.head_len);
  t += second.head_len;
  t[0] = static_cast<char>('0' + ms / 100);
  Append2(t + 1, ms % 100);
  t += 3;
  std::memcpy(t, second.zone, second.zone_len);
  milli.len = static_cast<std::uint32_t>(t + second.zone_len - milli.text);
  milli.ms = since_epoch;
  milli.offset = time.offset;
}

// Writes the time text; may store up to kMaxTime bytes at `p`.
__attribute__((always_inline)) inline char* WriteTime(char* p, const EntryTime& time) {
  // Wraps rather than overflows for a second that no clock gives.
  const auto since_epoch = static_cast<std::int64_t>(static_cast<std::uint64_t>(time.sec) * 1000 +
                                                     static_cast<unsigned>(time.nsec) / 1000000);
  if (__builtin_expect(milli_text.ms != since_epoch || milli_text.offset != time.offset, 0)) {
    MakeMilliText(time, since_epoch);
  }
  CopyBlocks(p, milli_text.text, sizeof milli_text.text);
  return p + milli_text.len;
}
constexpr size_t kMaxTime = sizeof MilliText::text;

inline char* WriteText(char* p, std::string_view text) { return Copy(p, text.data(), text.size()); }

// The two digits of each number below 100.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void WritePair(char* p, unsigned v) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

// The longest number text: "-9223372036854775808", "18446744073709551615", or the
// shortest form of a double such as "-2.2250738585072014e-308".
constexpr size_t kMaxNumber = 32;

template <class T>
char* WriteNumber(char* p, T value) {
  return std::to_chars(p, p + kMaxNumber, value).ptr;
}

// An unsigned integer in decimal: those below 10000, most of what is logged, by
// digit pairs, with no loop to count the digits.
__attribute__((always_inline)) inline char* WriteUnsigned(char* p, std::uint64_t v) {
  if (v < 100) {
    if (v < 10) {
      *p = static_cast<char>('0' + v);
      return p + 1;
    }
    WritePair(p, static_cast<unsigned>(v));
    return p + 2;
  }
  if (v < 10000) {
    const auto u = static_cast<unsigned>(v);
    if (u < 1000) {
      *p = static_cast<char>('0' + u / 100);
      WritePair(p + 1, u % 100);
      return p + 3;
    }
    WritePair(p, u / 100);
    WritePair(p + 2, u % 100);
    return p + 4;
  }
  return WriteNumber(p, v);
}

// ":" and the line in decimal.
inline char* WriteLine(char* p, unsigned line) {
  *p++ = ':';
  return WriteUnsigned(p, line);
}
constexpr size_t kMaxLine = 11;  // ":" and up to ten digits

// Escapes the text at `s` from its byte `i`, the first that is not copied as it
// is, to its end `n`.
__attribute__((noinline)) char* WriteEscapedFrom(char* p, const char* s, size_t n, size_t i) {
  for (;;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A run of bytes at 0x80 and above (text that is mostly not ASCII) is taken
      // here, sequence by sequence, without going back to the blocks in between.
      do {
        const size_t len = base::DecodeUtf8(reinterpret_cast<const unsigned char*>(s + i), n - i);
        if (len == 0) {
          p = WriteText(p, "\\ufffd");
          ++i;
        } else {
          for (size_t k = 0; k < len; ++k) p[k] = s[i + k];  // two to four bytes
          p += len;
          i += len;
        }
      } while (i < n && static_cast<unsigned char>(s[i]) >= 0x80);
      i += CopyPlain(p, s + i, n - i);
      if (i == n) return p;
      continue;
    }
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
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(p, esc, 6);
        p += 6;
      }
    }
    ++i;
    i += CopyPlain(p, s + i, n - i);
    if (i == n) return p;
  }
}

// At most six bytes out for each byte in, and kEscapeSlack bytes of room after them.
// A text with nothing to escape, the common one, is copied here; the rest is left to
// WriteEscapedFrom.
__attribute__((always_inline)) inline char* WriteEscaped(char* p, std::string_view text) {
  const size_t plain = CopyPlain(p, text.data(), text.size());
  if (__builtin_expect(plain == text.size(), 1)) return p;
  return WriteEscapedFrom(p, text.data(), text.size(), plain);
}

__attribute__((always_inline)) inline char* WriteSigned(char* p, std::int64_t v) {
  if (v >= 0) return WriteUnsigned(p, static_cast<std::uint64_t>(v));
  *p = '-';
  return WriteUnsigned(p + 1, 0 - static_cast<std::uint64_t>(v));
}

// A member's value other than text: a number or true or false.
__attribute__((always_inline)) inline char* WriteNonText(char* p, const Field& field) {
  switch (field.kind()) {
    case Field::Kind::kText:
    case Field::Kind::kError:
      break;
    case Field::Kind::kInt:
      return WriteSigned(p, field.int_value());
    case Field::Kind::kUint:
      return WriteUnsigned(p, field.uint_value());
    case Field::Kind::kBool:
      return field.bool_value() ? WriteText(p, "true") : WriteText(p, "false");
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

// `"key": ` and the value, after `opening`, the text before the member's first quote.
template <size_t kOpening>
__attribute__((always_inline)) inline char* WriteMember(char* p, const char (&opening)[kOpening],
                                                        const Field& field) {
  // Each part is read before anything is written: a store through `p` may alias them.
  const std::string_view key = field.key();
  const Field::Kind kind = field.kind();
  const bool text = kind == Field::Kind::kText || kind == Field::Kind::kError;
  const std::string_view value = field.text();
  p = WriteText(p, std::string_view(opening, kOpening - 1));
  p = WriteEscaped(p, key);
  if (text) {
    p = WriteText(p, "\": \"");
    p = WriteEscaped(p, value);
    *p++ = '"';
    return p;
  }
  p = WriteText(p, "\": ");
  return WriteNonText(p, field);
}
__attribute__((always_inline)) inline char* WriteMember(char* p, const Field& field) {
  return WriteMember(p, "\"", field);
}
inline size_t MaxMember(const Field& field) {
  static_assert(kMaxNumber >= kEscapeSlack);  // the room after the value
  return 6 * (field.key().size() + field.text().size()) + 6 + kMaxNumber;
}

}  // namespace

void AppendTime(std::string& out, const EntryTime& time) {
  char buf[kMaxTime];
  out.append(buf, static_cast<size_t>(WriteTime(buf, time) - buf));
}

void AppendEscaped(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.resize(start + 6 * text.size() + kEscapeSlack);
  out.resize(static_cast<size_t>(WriteEscaped(out.data() + start, text) - out.data()));
}

void AppendMember(std::string& out, const Field& field) {
  const size_t start = out.size();
  out.resize(start + MaxMember(field));
  out.resize(static_cast<size_t>(WriteMember(out.data() + start, field) - out.data()));
}

std::string LevelAndName(Level level, std::string_view name) {
  std::string text = "\t";
  text += LevelText(level);
  if (!name.empty()) {
    text += '\t';
    text += name;
  }
  return text;
}

namespace {

// The bytes that the parts of `entry` other than its fields may take: the time's
// text (stored whole, kMaxTime, however much of it counts), the elements of the first
// line with their tabs, the braces of the field object, the stack trace and the line
// ending.
size_t MaxFixedSize(const Entry& entry) {
  return kMaxTime + entry.level_and_name.size() + 1 + entry.caller_file.size() + kMaxLine + 1 +
         entry.message.size() + 2 + entry.own_members.size() + 1 + 1 + entry.stack.size() + 1;
}

// The field object's members of one call, after the logger's own: each with ", "
// before it unless it is the first. Returns the end, or null as soon as the next
// member may not fit before `limit`, unless kUnbounded.
template <bool kUnbounded>
char* WriteCallMembers(char* p, const char* limit, const Entry& entry) {
  const Field* f = entry.fields.data();
  const Field* const end = f + entry.fields.size();
  if (f == end) return p;
  if (!kUnbounded && static_cast<size_t>(limit - p) < 2 + MaxMember(*f)) return nullptr;
  p = entry.own_members.empty() ? WriteMember(p, "\"", *f) : WriteMember(p, ", \"", *f);
  while (++f != end) {
    if (!kUnbounded && static_cast<size_t>(limit - p) < 2 + MaxMember(*f)) return nullptr;
    p = WriteMember(p, ", \"", *f);
  }
  return p;
}

// Encodes `entry` at `out`, the message left out when `message_at` is given (its
// place stored there). The fields' members must end before `limit` unless
// kUnbounded; returns the end of the line, or null when they may not.
template <bool kUnbounded>
__attribute__((always_inline)) inline char* Encode(char* out, const char* limit, const Entry& entry,
                                                   size_t* message_at) {
  char* p = WriteTime(out, entry.time);
  p = WriteText(p, entry.level_and_name);
  if (entry.has_caller) {
    *p++ = '\t';
    p = WriteText(p, entry.caller_file);
    p = WriteLine(p, entry.line);
  }
  *p++ = '\t';
  if (message_at != nullptr) {
    *message_at = static_cast<size_t>(p - out);
  } else {
    p = WriteText(p, entry.message);
  }
  if (!entry.own_members.empty() || !entry.fields.empty()) {
    p = WriteText(p, "\t{");
    p = WriteText(p, entry.own_members);
    p = WriteCallMembers<kUnbounded>(p, limit, entry);
    if (p == nullptr) return nullptr;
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

size_t MaxEncodedSize(const Entry& entry) {
  size_t n = MaxFixedSize(entry);
  for (const Field& f : entry.fields) n += 2 + MaxMember(f);
  return n;
}

size_t EncodeEntry(char* out, size_t room, const Entry& entry) {
  if (MaxFixedSize(entry) > room) return 0;
  // The members end before the closing brace, the stack trace and the line ending.
  const char* const limit = out + room - (3 + entry.stack.size());
  const char* const end = Encode<false>(out, limit, entry, nullptr);
  return end != nullptr ? static_cast<size_t>(end - out) : 0;
}

size_t EncodeEntryAround(char* out, const Entry& entry, size_t* message_at) {
  return static_cast<size_t>(Encode<true>(out, nullptr, entry, message_at) - out);
}

}  // namespace node::logger
