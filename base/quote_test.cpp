#include <node/base/quote.h>

#include <gtest/gtest.h>

#include <string>

namespace node::base {
namespace {

TEST(QuoteTest, EscapesLikeADoubleQuotedLiteral) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"maybe", R"("maybe")"},
      {"etc/config.yml", R"("etc/config.yml")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      {" ~", R"(" ~")"},
      // Printable characters of every UTF-8 length stay as they are.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself, well formed
      // Well-formed characters that cannot be printed.
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
      {"\xc2\xa0\xc2\xad", R"("\u00a0\u00ad")"},
      {"\xe2\x80\x8b\xe2\x80\x8f", R"("\u200b\u200f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae", R"("\u2028\u2029\u202e")"},
      {"\xe2\x81\xa0\xe2\x81\xa4", R"("\u2060\u2064")"},
      {"\xef\xbb\xbf\xef\xbf\xb9", R"("\ufeff\ufff9")"},
      {"\xef\xbf\xbe\xef\xb7\x90", R"("\ufffe\ufdd0")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
      // Each byte that begins no well-formed sequence is shown alone.
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\x80", R"("\x80")"},
      {"a\xc3", R"("a\xc3")"},                                 // truncated at the end
      {"\xe2\x82x", R"("\xe2\x82x")"},                         // truncated before an ASCII byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                           // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},                   // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                   // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},           // above U+10FFFF
      {"\xe2\x82\xe2\x82\xac", "\"\\xe2\\x82\xe2\x82\xac\""},  // resynchronises
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, PrintableTableBoundaries) {
  EXPECT_TRUE(IsPrintable(U' '));
  EXPECT_TRUE(IsPrintable(U'~'));
  EXPECT_FALSE(IsPrintable(0x7F));
  EXPECT_FALSE(IsPrintable(0xA0));
  EXPECT_TRUE(IsPrintable(0xA1));
  EXPECT_TRUE(IsPrintable(0xAC));
  EXPECT_FALSE(IsPrintable(0xAD));
  EXPECT_TRUE(IsPrintable(0xAE));
  EXPECT_TRUE(IsPrintable(0x2010));  // hyphen, just after the zero-width marks
  EXPECT_TRUE(IsPrintable(0x2027));
  EXPECT_TRUE(IsPrintable(0xF900));  // after private use
  EXPECT_TRUE(IsPrintable(0xFFFD));
  EXPECT_FALSE(IsPrintable(0x1FFFF));
  EXPECT_TRUE(IsPrintable(0x20000));  // CJK extension B
  EXPECT_FALSE(IsPrintable(0x40000));
  EXPECT_TRUE(IsPrintable(0xE0100));  // variation selector
  EXPECT_FALSE(IsPrintable(0xE01F0));
  EXPECT_FALSE(IsPrintable(0x110000));
}

}  // namespace
}  // namespace node::base
