/*
 * Checks both sides of the bound: an oversized first message after which the rest are only
 * counted, and two short messages shown with no closing count.
 */
#include <node/config/unmarshal_errors.h>

#include <gtest/gtest.h>

#include <string>

namespace node::config {
namespace {

TEST(UnmarshalErrorsTest, KeepsWholeMessagesUpToTheBoundThenCountsThem) {
  UnmarshalErrors errors;
  EXPECT_TRUE(errors.empty());
  const std::string big(UnmarshalErrors::kShownBytes + 1, 'm');
  errors.Add([&] { return big; });  // the first is kept whatever its size
  EXPECT_FALSE(errors.full());
  int formed = 0;
  // The bound is already passed but full() is still false, so this message is formed once and then
  // refused by Keep.
  errors.Add([&] { return ++formed, std::string("next"); });
  EXPECT_TRUE(errors.full());
  EXPECT_EQ(errors.Text(), "yaml: unmarshal errors:\n  " + big + "\n  ... and 1 more error");
  errors.Add([&] { return ++formed, std::string("later"); });
  errors.Skip(3);
  EXPECT_EQ(formed, 1) << "a message past the bound is never formed";
  // 5 is one refused by Keep, one counted by Add and 3 from Skip.
  EXPECT_TRUE(errors.Text().ends_with("m\n  ... and 5 more errors"));
}

TEST(UnmarshalErrorsTest, MessagesThatFitAreAllShownInOrder) {
  UnmarshalErrors errors;
  errors.Add([] { return std::string("line 1: a"); });
  errors.Add([] { return std::string("line 2: b"); });
  EXPECT_EQ(errors.Text(), "yaml: unmarshal errors:\n  line 1: a\n  line 2: b");
}

}  // namespace
}  // namespace node::config
