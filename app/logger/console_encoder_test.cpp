/*
 * Compares the text the encoder produces with exact expected strings: escaped values, the time
 * element, single members of the field object, whole lines and level texts. Small helpers run one
 * append function on an empty string, so most cases are plain pairs of input and output. Whole
 * lines go through Line, which encodes an entry in two ways and expects both to agree. Entries
 * only view their texts, so the strings and field arrays behind them are named variables that live
 * as long as the entry does.
 */
#include <node/app/logger/console_encoder.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace node::logger {
namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

TEST(Escaping, EveryClassOfByte) {
  struct Case {
    // Owned strings, so that the NUL case can carry its length of one; made from a bare literal it
    // would be empty.
    std::string in, out;
  } cases[] = {
      {"plain <>&/ text", "plain <>&/ text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {std::string("\x00", 1), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x08\x0c", "\\u0008\\u000c"},
      {"\x1b", "\\u001b"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},                                  // é
      {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9"},  // U+2028, U+2029
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                          // an encoded U+FFFD
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                  // U+1F600
      {"\xff", "\\ufffd"},
      {"\x80", "\\ufffd"},                                   // stray continuation byte
      {"\xc3", "\\ufffd"},                                   // cut-off sequence at the end
      {"\xe2\x82x", "\\ufffd\\ufffdx"},                      // cut-off sequence, then ASCII
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // over-long
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},             // over-long, three bytes
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // encoded surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xf5\x80", "\\ufffd\\ufffd"},
      {"a\xffz\xc3\xa9", "a\\ufffdz\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.in), c.out) << "input: " << c.in;
}

// Two-character escapes, a six-character escape, plain bytes and a bad byte stand side by side, so
// a copied stretch that starts or ends one byte off shows up.
TEST(Escaping, MixedValueAsInTheLine) {
  EXPECT_EQ(Escaped("\"\\\t\r\x01\x7f<\xc3\xa9\xff"), "\\\"\\\\\\t\\r\\u0001\x7f<\xc3\xa9\\ufffd");
}

// Texts are taken 16 bytes at a time: a byte to escape or a UTF-8 sequence at every
// place around those blocks' edges, in texts of every length up to three blocks.
TEST(Escaping, AtEveryPlaceOfEveryLength) {
  // The inserts differ in how they change the length: one byte becomes two or six, and sequences
  // of two and three bytes stay as they are.
  struct Insert {
    std::string in, out;
  } inserts[] = {{"\"", "\\\""},
                 {"\x01", "\\u0001"},
                 {"\xc3\xa9", "\xc3\xa9"},
                 {"\xe2\x82\xac", "\xe2\x82\xac"},
                 {"\xff", "\\ufffd"}};
  for (const Insert& insert : inserts) {
    for (size_t length = 0; length <= 48; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        // The insert comes on top of the length, so inputs reach 48 + 3 = 51 bytes. With the
        // three-byte sequence at 15, its bytes take places 15 to 17 and straddle the block edge at
        // 16.
        const std::string in = std::string(at, 'a') + insert.in + std::string(length - at, 'b');
        const std::string out = std::string(at, 'a') + insert.out + std::string(length - at, 'b');
        // ASSERT, because the loops make 6125 placements (1225 for each of five inserts) and one
        // broken edge could otherwise report thousands of failures.
        ASSERT_EQ(Escaped(in), out) << "length " << length << ", at " << at;
      }
      // The same length with nothing to escape, including the empty text at length 0.
      ASSERT_EQ(Escaped(std::string(length, 'c')), std::string(length, 'c'));
    }
  }
}

// A text that ends where readable memory ends is read no further.
TEST(Escaping, TextAtTheEndOfReadableMemory) {
  // Protection applies to whole pages, so the size is asked for rather than assumed.
  const long page = sysconf(_SC_PAGESIZE);
  char* pages = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  // With the second page unreadable, reading a single byte past the text ends the process instead
  // of passing unnoticed.
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  // These are the lengths shorter than one block, where loading a full 16 bytes from the start of
  // the text would cross into the protected page.
  for (size_t length = 1; length < 16; ++length) {
    // The last byte of the text is the last readable one: a text of length 3 takes offsets page -
    // 3 to page - 1.
    char* text = pages + page - length;
    std::memset(text, 'x', length);
    // A byte to escape at the front makes the encoder deal with an escape and then with a rest
    // that is shorter still.
    text[0] = '"';
    EXPECT_EQ(Escaped(std::string_view(text, length)), "\\\"" + std::string(length - 1, 'x'));
  }
  munmap(pages, 2 * page);
}

std::string Time(std::int64_t sec, std::int32_t nsec, std::int32_t offset) {
  std::string out;
  AppendTime(out, EntryTime{sec, nsec, offset});
  return out;
}

// The offset shifts the printed clock and is printed itself, with Z for zero. Milliseconds are
// cut, not rounded: 999900000 ns gives .999, since rounding up would have to carry into the next
// second. An offset of 19 minutes 32 seconds moves the clock from 15:02:11 to 15:21:43 but prints
// as +0019.
TEST(Time, ZonesAndCutMilliseconds) {
  const std::int64_t t = 1709650931;  // 2024-03-05T15:02:11Z
  struct Case {
    std::int32_t nsec, offset;
    std::string out;
  } cases[] = {
      {407900000, 3 * 3600, "2024-03-05T18:02:11.407+0300"},
      {407900000, 0, "2024-03-05T15:02:11.407Z"},
      {999900000, 0, "2024-03-05T15:02:11.999Z"},
      {900000, 0, "2024-03-05T15:02:11.000Z"},
      {0, -(5 * 3600 + 30 * 60), "2024-03-05T09:32:11.000-0530"},
      {0, 19 * 60 + 32, "2024-03-05T15:21:43.000+0019"},  // seconds of the offset dropped
      {0, 14 * 3600, "2024-03-06T05:02:11.000+1400"},     // across midnight
  };
  for (const auto& c : cases) EXPECT_EQ(Time(t, c.nsec, c.offset), c.out);
  EXPECT_EQ(Time(0, 0, 0), "1970-01-01T00:00:00.000Z");
  // The leap day of a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(Time(951782400, 0, 0), "2000-02-29T00:00:00.000Z");
  // Seconds before 1970 have to round down to the earlier day; division that truncates toward zero
  // would put -1 in the wrong one.
  EXPECT_EQ(Time(-1, 0, 0), "1969-12-31T23:59:59.000Z");
}

// LevelAndName returns a string by value, and entries only view it. At namespace scope it outlives
// the entries that BaseEntry returns.
const std::string kInfoMain = LevelAndName(Level::kInfo, "main");

// The common starting point: own members, fields and stack trace are left empty, and tests change
// the element they are about.
Entry BaseEntry() {
  Entry e;
  e.time = EntryTime{1709650931, 407900000, 3 * 3600};
  e.level_and_name = kInfoMain;
  e.has_caller = true;
  e.caller_file = "node/node.cpp";
  e.line = 88;
  e.message = "app started";
  return e;
}

// Returns the encoded line and, on the way, checks EncodeEntryAround against EncodeEntry, so each
// test that calls this covers both.
std::string Line(const Entry& e) {
  // MaxEncodedSize is an upper bound, so the encoder must not answer 0 here; the line itself may
  // be shorter than the buffer.
  std::vector<char> buffer(MaxEncodedSize(e));
  const std::string line(buffer.data(), EncodeEntry(buffer.data(), buffer.size(), e));
  // The same line encoded around its message, with the message put back in its place.
  std::vector<char> around(MaxEncodedSize(e) - e.message.size());
  // Receives the offset at which the message belongs. For BaseEntry it is 56, the length of
  // everything up to and including the tab after the caller.
  size_t at = 0;
  std::string rest(around.data(), EncodeEntryAround(around.data(), e, &at));
  EXPECT_EQ(rest.insert(at, e.message), line);
  return line;
}

// A missing name or caller takes its tab with it, so no empty column is left. The message keeps
// its place even when it is empty.
TEST(Line, Elements) {
  const std::string head = "2024-03-05T18:02:11.407+0300\tINFO\tmain\tnode/node.cpp:88\t";
  const Field version[] = {String("version", "abc1234-dirty")};
  Entry e = BaseEntry();
  e.fields = version;
  EXPECT_EQ(Line(e), head + "app started\t{\"version\": \"abc1234-dirty\"}\n");

  e.fields = {};
  EXPECT_EQ(Line(e), head + "app started\n");

  e.message = "";
  // The head ends in a tab, which stays although no message follows it.
  EXPECT_EQ(Line(e), head + "\n");
  e.fields = version;
  // Two tabs in a row: the empty message still separates the caller from the fields.
  EXPECT_EQ(Line(e), head + "\t{\"version\": \"abc1234-dirty\"}\n");

  const std::string info = LevelAndName(Level::kInfo, "");
  Entry unnamed = BaseEntry();
  unnamed.level_and_name = info;
  EXPECT_EQ(Line(unnamed), "2024-03-05T18:02:11.407+0300\tINFO\tnode/node.cpp:88\tapp started\n");

  Entry nocaller = BaseEntry();
  nocaller.has_caller = false;
  EXPECT_EQ(Line(nocaller), "2024-03-05T18:02:11.407+0300\tINFO\tmain\tapp started\n");

  const std::string debug = LevelAndName(Level::kDebug, "");
  Entry nameless_debug = BaseEntry();
  nameless_debug.level_and_name = debug;
  EXPECT_EQ(Line(nameless_debug),
            "2024-03-05T18:02:11.407+0300\tDEBUG\tnode/node.cpp:88\tapp started\n");

  const std::pair<unsigned, std::string> lines[] = {
      {0, ":0"}, {7, ":7"}, {10, ":10"}, {99999, ":99999"}, {4294967295u, ":4294967295"}};
  for (const auto& [line, text] : lines) {
    Entry at_line = BaseEntry();
    at_line.line = line;
    EXPECT_EQ(Line(at_line),
              "2024-03-05T18:02:11.407+0300\tINFO\tmain\tnode/node.cpp" + text + "\tapp started\n");
  }

  // The message is written as it is, unlike field values, so its newlines and tabs reach the
  // output unescaped.
  Entry multiline = BaseEntry();
  multiline.message = "two\nlines\tand a tab";
  EXPECT_EQ(Line(multiline), head + "two\nlines\tand a tab\n");
}

// Entries one after another that differ in one element each, and again: each gets its
// own, whatever the encoder kept of the one before (the time text of a millisecond).
TEST(Line, EntriesOfOneLineNumberKeepTheirOwnElements) {
  const std::string error_main = LevelAndName(Level::kError, "main");
  // "mine" is as long as "main", and "edon/node.cpp" as long as "node/node.cpp", so neither a
  // length nor the line number can tell these entries apart.
  const std::string info_mine = LevelAndName(Level::kInfo, "mine");
  Entry error = BaseEntry();
  error.level_and_name = error_main;
  Entry other_name = BaseEntry();
  other_name.level_and_name = info_mine;
  Entry other_file = BaseEntry();
  other_file.caller_file = "edon/node.cpp";
  Entry no_caller = BaseEntry();
  no_caller.has_caller = false;
  Entry later = BaseEntry();
  // Just 100000 ns after the base entry's 407900000, yet in the next millisecond, so a time text
  // kept for the whole second would be wrong.
  later.time.nsec = 408000000;
  const std::pair<Entry, std::string> cases[] = {
      {BaseEntry(), "2024-03-05T18:02:11.407+0300\tINFO\tmain\tnode/node.cpp:88\tapp started\n"},
      {error, "2024-03-05T18:02:11.407+0300\tERROR\tmain\tnode/node.cpp:88\tapp started\n"},
      {other_name, "2024-03-05T18:02:11.407+0300\tINFO\tmine\tnode/node.cpp:88\tapp started\n"},
      {other_file, "2024-03-05T18:02:11.407+0300\tINFO\tmain\tedon/node.cpp:88\tapp started\n"},
      {no_caller, "2024-03-05T18:02:11.407+0300\tINFO\tmain\tapp started\n"},
      {later, "2024-03-05T18:02:11.408+0300\tINFO\tmain\tnode/node.cpp:88\tapp started\n"},
  };
  // In the second round the base entry follows the later one, so the time also has to step back
  // from .408 to .407.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [entry, line] : cases) EXPECT_EQ(Line(entry), line);
  }
}

// An entry is encoded in the room it is given or not at all: for every room up to
// the most it may take, the whole line or 0, and nothing stored past the room.
TEST(Line, EncodedWithinTheRoomGivenOrNotAtAll) {
  // A text with a quote to escape, a negative number and a boolean, so the line can run out of
  // room inside different kinds of value.
  const Field call[] = {String("version", "abc\"1234"), Int("n", -5), Bool("ok", true)};
  Entry e = BaseEntry();
  e.own_members = "\"a\": \"1\"";
  e.fields = call;
  const std::string whole = Line(e);
  const size_t most = MaxEncodedSize(e);
  for (size_t room = 0; room <= most; ++room) {
    // The 64 extra bytes are real memory filled with a marker. The encoder is told of `room` bytes
    // only, so a store past them changes a marker instead of touching memory outside the buffer.
    std::vector<char> buffer(room + 64, '#');
    const size_t size = EncodeEntry(buffer.data(), room, e);
    if (size != 0) {
      EXPECT_EQ(std::string(buffer.data(), size), whole) << "room " << room;
    }
    // Checked after a refusal too: returning 0 doesn't excuse a store past the room. What a
    // refused attempt leaves inside the room is not looked at.
    ASSERT_EQ(std::string(buffer.begin() + static_cast<std::ptrdiff_t>(room), buffer.end()),
              std::string(64, '#'))
        << "room " << room;
    // Success is demanded only at the full bound. With less room the encoder may answer 0 even
    // where the line would have fitted.
    if (room == most) {
      EXPECT_NE(size, 0u);
    }
  }
}

// Own members come first, already encoded, then the call's fields in the order given. A key that
// occurs twice is written twice: "a" appears with "1" and again with "2".
TEST(Line, FieldOrderKeysAndErrors) {
  // The newline inside the message must come out as \n in the JSON string, or the entry would
  // break into two lines.
  const base::Error joined("Component 'q' close error: boom\nComponent 'p' close error: bang");
  const Field call[] = {String("k\"ey", "v"), String("a", "2"), Err(joined)};
  const std::string fatal_main = LevelAndName(Level::kFatal, "main");
  Entry e = BaseEntry();
  e.level_and_name = fatal_main;
  e.own_members = "\"a\": \"1\"";
  e.fields = call;
  EXPECT_EQ(Line(e),
            "2024-03-05T18:02:11.407+0300\tFATAL\tmain\tnode/node.cpp:88\tapp started\t"
            "{\"a\": \"1\", \"k\\\"ey\": \"v\", \"a\": \"2\", \"error\": \"Component 'q' close "
            "error: boom\\nComponent 'p' close error: bang\"}\n");
}

// The trace is written raw after the line's own newline, keeping its inner newline and tab, and
// gets a closing newline that the given text lacks.
TEST(Line, StackTraceFollowsTheFirstLine) {
  const std::string error_main = LevelAndName(Level::kError, "main");
  Entry e = BaseEntry();
  e.level_and_name = error_main;
  e.stack = "main\n\t/src/cmd/node/node.cpp:88";
  EXPECT_EQ(Line(e),
            "2024-03-05T18:02:11.407+0300\tERROR\tmain\tnode/node.cpp:88\tapp started\n"
            "main\n\t/src/cmd/node/node.cpp:88\n");
}

// One member without braces or separator, the form Logger::With joins with ", " to build a
// logger's own members.
std::string Member(const Field& field) {
  std::string out;
  AppendMember(out, field);
  return out;
}

// The extremes guard the conversions: the smallest int64 has no positive counterpart to take
// digits from, and the largest uint64 would come out as -1 if it were read as signed. For floats,
// 0.1 + 0.2 needs 17 digits to read back as the same double, negative zero keeps its sign, and NaN
// loses its own.
TEST(Member, TypedValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct Case {
    Field field;
    std::string out;
  } cases[] = {
      {String("version", "abc1234-dirty"), "\"version\": \"abc1234-dirty\""},
      {String("k\"ey\n", "<\xff>"), "\"k\\\"ey\\n\": \"<\\ufffd>\""},
      {Err(base::Error("open x: no such file")), "\"error\": \"open x: no such file\""},
      {Int("n", 0), "\"n\": 0"},
      {Int("n", -42), "\"n\": -42"},
      // Around each change in the number of digits, below 10000 and past it.
      {Int("n", 9), "\"n\": 9"},
      {Int("n", 10), "\"n\": 10"},
      {Int("n", 99), "\"n\": 99"},
      {Int("n", 100), "\"n\": 100"},
      {Int("n", 999), "\"n\": 999"},
      {Int("n", 1000), "\"n\": 1000"},
      {Int("n", 9999), "\"n\": 9999"},
      {Int("n", 10000), "\"n\": 10000"},
      {Int("n", -1), "\"n\": -1"},
      {Int("n", -9999), "\"n\": -9999"},
      {Int("n", -10000), "\"n\": -10000"},
      {Uint("u", 7u), "\"u\": 7"},
      {Uint("u", 4096u), "\"u\": 4096"},
      {Int("n", std::numeric_limits<std::int64_t>::min()), "\"n\": -9223372036854775808"},
      {Int("n", std::numeric_limits<std::int64_t>::max()), "\"n\": 9223372036854775807"},
      {Uint("u", std::numeric_limits<std::uint64_t>::max()), "\"u\": 18446744073709551615"},
      {Bool("ok", true), "\"ok\": true"},
      {Bool("ok", false), "\"ok\": false"},
      {Int("\t", 1), "\"\\t\": 1"},
      // Floats in the shortest form that reads back as the same double.
      {Float("f", 1.5), "\"f\": 1.5"},
      {Float("f", 0.1), "\"f\": 0.1"},
      {Float("f", 0.1 + 0.2), "\"f\": 0.30000000000000004"},
      {Float("f", 100.0), "\"f\": 100"},
      {Float("f", 1e100), "\"f\": 1e+100"},
      {Float("f", 1.25e-7), "\"f\": 1.25e-07"},
      {Float("f", -0.0), "\"f\": -0"},
      {Float("f", std::numeric_limits<double>::denorm_min()), "\"f\": 5e-324"},
      {Float("f", std::numeric_limits<double>::lowest()), "\"f\": -1.7976931348623157e+308"},
      {Float("f", std::nan("")), "\"f\": \"NaN\""},
      {Float("f", -std::nan("")), "\"f\": \"NaN\""},
      {Float("f", kInf), "\"f\": \"+Inf\""},
      {Float("f", -kInf), "\"f\": \"-Inf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Member(c.field), c.out);
}

// Fields kept past the statement that made them: a temporary's text is owned, so
// nothing refers to freed memory (which the sanitizer build reports at once).
TEST(Member, FieldsOwnTemporaryText) {
  // Forty characters, too long for the inline buffer of common std::string implementations, so the
  // text lies on the heap. With "-value" added it has 46, the length of the strings in `reuse`
  // below.
  const std::string base(40, 'v');
  const Field text = String(base + "-key", base + "-value");
  const Field error = Err(base::Error(base + "-error"));
  // The local string is gone once the lambda returns, so the field can be read later only if it
  // took the text over.
  const Field moved = [&] {
    std::string local = base + "-moved";
    return String("k", std::move(local));
  }();
  // Reuse the freed blocks of the temporaries, were any still referred to.
  std::vector<std::string> reuse(8, std::string(46, '#'));
  EXPECT_EQ(Member(text), "\"" + base + "-key\": \"" + base + "-value\"");
  EXPECT_EQ(Member(error), "\"error\": \"" + base + "-error\"");
  EXPECT_EQ(Member(moved), "\"k\": \"" + base + "-moved\"");
  // A copy of an owning field owns its own text.
  const Field copy = text;
  EXPECT_EQ(Member(copy), Member(text));
  // Text that outlives the field is only viewed.
  std::string variable = "before";
  const Field viewed = String("k", variable);
  // Both words have six characters, so the variable's text is replaced within its storage and a
  // view of the old pointer and length shows the new word.
  variable = "after!";
  EXPECT_EQ(Member(viewed), "\"k\": \"after!\"");
}

// Asks whether the call compiles for a T. Choosing a deleted overload makes the answer false
// instead of an error, so refusals can be checked at compile time.
template <class T>
concept BoolFieldOf = requires(T value) {
  Bool("b", value);
};
// Shows that the concept can be met at all; without it the two refusals below could hold for an
// unrelated reason.
static_assert(BoolFieldOf<bool>);
// A pointer converts to bool by a built-in conversion, so without the deleted template a text
// passed by mistake would be logged as true.
static_assert(!BoolFieldOf<const char*>, "a text must not turn into true");
static_assert(!BoolFieldOf<int>);

// Nothing ties this list to the enumeration, so a new level needs a row of its own here.
TEST(Levels, Texts) {
  const std::pair<Level, std::string_view> cases[] = {
      {Level::kDebug, "DEBUG"}, {Level::kInfo, "INFO"},     {Level::kWarn, "WARN"},
      {Level::kError, "ERROR"}, {Level::kDPanic, "DPANIC"}, {Level::kPanic, "PANIC"},
      {Level::kFatal, "FATAL"}};
  for (const auto& [level, text] : cases) EXPECT_EQ(LevelText(level), text);
}

}  // namespace
}  // namespace node::logger
