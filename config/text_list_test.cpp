/*
 * Checks TextList as a value: reading, comparing, copying, moving, clearing and the panics on an
 * empty list. The tests share one constant list of texts, which they copy but leave unchanged, so
 * they can run in any order.
 */
#include <node/config/text_list.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace node::config {
namespace {

using namespace std::string_literals;

// The s suffix keeps the NUL inside the third text; a plain literal converted to std::string would
// stop at it.
const std::vector<std::string> kTexts = {"192.0.2.10:443", "", "a\0b"s, "198.51.100.7:443", ""};

TEST(TextListTest, HoldsItsTextsInOrderAndComparesByThem) {
  const TextList list{kTexts[0], kTexts[1], kTexts[2], kTexts[3], kTexts[4]};
  ASSERT_EQ(list.size(), kTexts.size());
  // The ends stored are 14, 14, 17, 33, 33: an empty text repeats the end before it, and chars()
  // is the last end.
  EXPECT_EQ(list.chars(), 14u + 3u + 16u);
  EXPECT_EQ(list[2], "a\0b"s);
  EXPECT_EQ(list.front(), kTexts.front());
  EXPECT_EQ(list.back(), "");
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), kTexts);
  EXPECT_EQ(list.end() - list.begin(), 5);
  EXPECT_EQ(list.begin()[3], kTexts[3]);
  EXPECT_EQ(list.ToVector(), kTexts);
  EXPECT_EQ(list, kTexts);
  EXPECT_EQ(kTexts, list);
  EXPECT_EQ(TextList(kTexts), list);

  // The same characters cut elsewhere, or one text more or less, are other lists.
  EXPECT_NE(TextList({"ab", "c"}), TextList({"a", "bc"}));
  EXPECT_NE(TextList({"ab", "c"}), (std::vector<std::string>{"a", "bc"}));
  EXPECT_NE(TextList({"a"}), TextList({"a", ""}));
  // Both hold zero characters; only the stored ends, {0} against none, tell them apart.
  EXPECT_NE(TextList({""}), TextList());
  EXPECT_EQ(TextList(), std::vector<std::string>());
  EXPECT_TRUE(TextList().empty());
}

TEST(TextListTest, CopiesAreIndependentValues) {
  TextList list(kTexts);
  TextList copy = list;
  copy.push_back("x");
  EXPECT_EQ(list, kTexts);
  EXPECT_EQ(copy.size(), kTexts.size() + 1);
  EXPECT_EQ(copy.back(), "x");

  copy = list;
  EXPECT_EQ(copy, list);
  TextList moved = std::move(copy);
  EXPECT_EQ(moved, kTexts);
  EXPECT_TRUE(copy.empty());  // a list moved from is empty
  // The move reset the source's begin_ and ends_, so it takes new texts like a fresh list.
  copy.push_back("y");
  EXPECT_EQ(copy, (std::vector<std::string>{"y"}));

  moved = {"a", "b"};
  EXPECT_EQ(moved, (std::vector<std::string>{"a", "b"}));
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.chars(), 0u);
}

TEST(TextListDeathTest, FrontAndBackOfAnEmptyListPanic) {
  // This style runs the test binary again for each death check instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TextList never;
  TextList cleared{"a"};
  cleared.clear();
  for (const TextList* list : std::initializer_list<const TextList*>{&never, &cleared}) {
    EXPECT_EXIT((void)list->front(), ::testing::ExitedWithCode(2),
                "^panic: TextList::front\\(\\) on an empty list\n\n");
    EXPECT_EXIT((void)list->back(), ::testing::ExitedWithCode(2),
                "^panic: TextList::back\\(\\) on an empty list\n\n");
  }
}

}  // namespace
}  // namespace node::config
