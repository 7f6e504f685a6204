#include <node/base/error.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node::base {
namespace {

Error Failing(const std::string& text) { return Error(text); }
const Error ConstFailing(const std::string& text) { return Error(text); }

// The text of a temporary error, kept by reference past the statement that made it.
TEST(Error, MessageOfATemporaryOutlivesIt) {
  const std::string text(64, 'e');
  const std::string& kept = Failing(text).Message();
  const std::string& keptConst = ConstFailing(text).Message();
  EXPECT_EQ(kept, text);
  EXPECT_EQ(keptConst, text);
  const Error named = Failing(text);
  EXPECT_EQ(&named.Message(), &named.Message()) << "a named error's text is not copied";
}

// What a test's failure message shows of an error, and when two are equal: an empty
// failure is still a failure.
TEST(Error, PrintedAndComparedInTests) {
  EXPECT_EQ(::testing::PrintToString(Error()), "success");
  EXPECT_EQ(::testing::PrintToString(Error("can't init service 'x': boom")),
            "failure: can't init service 'x': boom");
  EXPECT_EQ(Error(), Error());
  EXPECT_EQ(Error("a"), Error("a"));
  EXPECT_NE(Error("a"), Error("b"));
  EXPECT_NE(Error(""), Error());
}

TEST(Error, ErrorfFormatsTheWholeText) {
  const std::string long_text(1000, 'x');
  const struct {
    Error error;
    std::string text;
  } cases[] = {
      {Errorf("can't init service '%s': %s", "db", "refused"), "can't init service 'db': refused"},
      {Errorf("%d%%", 42), "42%"},
      {Errorf("%s", long_text.c_str()), long_text},  // longer than any first guess
      {Errorf("%s", ""), ""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.error) << "an empty text is still a failure";
    EXPECT_EQ(c.error.Message(), c.text);
  }
}

TEST(Error, JoinSeparatesFailuresAndSkipsSuccesses) {
  const struct {
    std::vector<Error> errors;
    Error joined;
  } cases[] = {
      {{}, Error()},
      {{Error(), Error()}, Error()},
      {{Error("a")}, Error("a")},
      {{Error(), Error("a"), Error(), Error("b")}, Error("a\nb")},
      {{Error("a"), Error(""), Error("b")}, Error("a\n\nb")},
      {{Error("")}, Error("")},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.errors), c.joined);
}

}  // namespace
}  // namespace node::base
