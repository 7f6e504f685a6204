#include <node/base/yaml_tree.h>

#include <gtest/gtest.h>

#include <string>

namespace node::base {
namespace {

using Kind = YamlTree::Kind;

YamlTree MustParse(std::string_view text) {
  auto [tree, err] = YamlTree::Parse(text);
  EXPECT_FALSE(err) << err.Message();
  return std::move(tree);
}

TEST(YamlTreeTest, KeepsKindTagTextStyleAndLineOfEveryNode) {
  const YamlTree tree = MustParse(
      "a: plain\n"
      "'b': !!str 12\n"
      "c: !<tag:yaml.org,2002:int> 7\n"
      "d: [\"x\\ty\", !local z]\n"
      "e: |\n"
      "  block\n");
  ASSERT_TRUE(tree.HasDocument());
  const auto root = tree.Children(tree.Root());
  ASSERT_EQ(root.size(), 10u);
  EXPECT_EQ(tree.KindOf(tree.Root()), Kind::kMapping);
  EXPECT_EQ(tree.Text(root[1]), "plain");
  EXPECT_EQ(tree.Tag(root[1]), "");
  EXPECT_EQ(tree.StyleOf(root[1]), YamlTree::Style::kPlain);
  EXPECT_EQ(tree.StyleOf(root[2]), YamlTree::Style::kSingleQuoted);
  EXPECT_EQ(tree.Tag(root[3]), "!!str");
  EXPECT_EQ(tree.Tag(root[5]), "!!int");
  EXPECT_EQ(tree.Line(root[5]), 3u);
  const auto list = tree.Children(root[7]);
  EXPECT_EQ(tree.KindOf(root[7]), Kind::kSequence);
  EXPECT_EQ(tree.StyleOf(root[7]), YamlTree::Style::kFlow);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(tree.Text(list[0]), "x\ty");
  EXPECT_EQ(tree.Tag(list[1]), "!local");
  EXPECT_EQ(tree.Text(root[9]), "block\n");
  EXPECT_EQ(tree.StyleOf(root[9]), YamlTree::Style::kLiteral);
  EXPECT_EQ(tree.Line(root[9]), 5u);
}

TEST(YamlTreeTest, AliasNamesTheNodeItsAnchorNamedAtThatPoint) {
  const YamlTree tree = MustParse(
      "a: &x one\n"
      "b: *x\n"
      "c: &x [*x]\n"
      "d: *x\n");
  const auto root = tree.Children(tree.Root());
  EXPECT_EQ(tree.KindOf(root[3]), Kind::kAlias);
  EXPECT_EQ(tree.Text(root[3]), "x");
  EXPECT_EQ(tree.Target(root[3]), root[1]);
  // Registered when the collection starts: the inner alias names the list itself.
  const auto inner = tree.Children(root[5]);
  EXPECT_EQ(tree.Target(inner[0]), root[5]);
  EXPECT_EQ(tree.Target(root[7]), root[5]);
}

TEST(YamlTreeTest, ReadsOnlyTheFirstDocument) {
  EXPECT_EQ(MustParse("a\n--- [unclosed\n").Text(0), "a");
  const YamlTree empty_first = MustParse("---\n---\nb: 1\n");
  ASSERT_EQ(empty_first.Size(), 1u);
  EXPECT_EQ(empty_first.Text(0), "");
  for (const char* none : {"", "\n", "# only a comment\n\n"}) {
    EXPECT_FALSE(MustParse(none).HasDocument()) << none;
  }
}

// The reader decodes only as far as parsing needs: an encoding error is met where the
// parser gets to it, so the outcome is the same whatever its distance from the end of
// the first document or from an earlier problem.
TEST(YamlTreeTest, EncodingErrorOutcomeDoesNotDependOnItsOffset) {
  for (const std::size_t gap : {0, 1, 100, 509, 510, 511, 512, 513, 1000, 3000, 20000}) {
    const std::string comment = "#" + std::string(gap, 'x') + "\n";
    SCOPED_TRACE("gap " + std::to_string(gap));
    EXPECT_EQ(MustParse("a\n---\n" + comment + "\xff\n").Text(0), "a");
    EXPECT_EQ(MustParse("a\n...\n" + comment + "\xc3(\n").Text(0), "a");
    EXPECT_EQ(MustParse("a\n---\n" + comment + "\x7f\n").Text(0), "a");
    EXPECT_EQ(MustParse("{a: \xc3\xa9}\n---\n" + comment + "\x01").Size(), 3u);
    EXPECT_EQ(YamlTree::Parse("a: 1\n" + comment + "\xff\n").second.Message(),
              "yaml: invalid leading UTF-8 octet");
    EXPECT_EQ(YamlTree::Parse("a: b: c\n" + comment + "\xff\n").second.Message(),
              "yaml: mapping values are not allowed in this context");
    const std::string utf16 = std::string(
        "\xff\xfe"
        "a\0\n\0-\0-\0-\0\n\0",
        14);
    EXPECT_EQ(MustParse(utf16 + std::string(2 * gap, 'x') + "\x00\xd8").Text(0), "a");
  }
}

TEST(YamlTreeTest, DecodesUtf8AndUtf16WithByteOrderMarks) {
  const std::string expected = "k\xc3\xa9y";  // "kéy"
  EXPECT_EQ(MustParse("\xef\xbb\xbfk\xc3\xa9y").Text(0), expected);
  EXPECT_EQ(MustParse(std::string("\xff\xfek\0\xe9\0y\0", 8)).Text(0), expected);
  EXPECT_EQ(MustParse(std::string("\xfe\xff\0k\0\xe9\0y", 8)).Text(0), expected);
}

struct ErrorCase {
  std::string text;
  std::string error;
};

class YamlTreeErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(YamlTreeErrorTest, ReportsProblemWithItsLine) {
  auto [tree, err] = YamlTree::Parse(GetParam().text);
  EXPECT_EQ(err.Message(), GetParam().error);
  YamlTree::NodeId alias;
  EXPECT_EQ(tree.UnknownAlias(&alias),
            GetParam().error.find("unknown anchor") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    SyntaxErrorLines, YamlTreeErrorTest,
    ::testing::Values(
        // Tokenizer problems: 1-based lines, none on the first line.
        ErrorCase{"a: 1\nb: @\n", "yaml: line 2: found character that cannot start any token"},
        ErrorCase{"a: @\n", "yaml: found character that cannot start any token"},
        ErrorCase{"a: 1\nb\nc: 2\n", "yaml: line 2: could not find expected ':'"},
        ErrorCase{"a:\n  b\n\tc\n",
                  "yaml: line 2: found a tab character that violates indentation"},
        ErrorCase{"a: b: c\n", "yaml: mapping values are not allowed in this context"},
        ErrorCase{"a: \"b\n", "yaml: line 2: found unexpected end of stream"},
        // Arrangement problems: 0-based lines, the construct's position first.
        ErrorCase{"a: 1\n- b\n", "yaml: line 1: did not find expected key"},
        ErrorCase{"x: 1\ny:\n  - a\n  b: c\n", "yaml: line 2: did not find expected '-' indicator"},
        ErrorCase{"a:\n  b: ]\n", "yaml: line 1: did not find expected node content"},
        ErrorCase{"a: ]\n", "yaml: did not find expected node content"},
        ErrorCase{"{a: b\n\nc\n", "yaml: line 3: did not find expected ',' or '}'"},
        // Encoding problems carry no position.
        ErrorCase{"a: 1\nb: \xff\n", "yaml: invalid leading UTF-8 octet"},
        ErrorCase{"a: 1\nb: \x01\n", "yaml: control characters are not allowed"},
        ErrorCase{"a: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"},
        ErrorCase{"a: [*a]\n", "yaml: unknown anchor 'a' referenced"},
        ErrorCase{"s: a\n? *nowhere\n: b\n", "yaml: unknown anchor 'nowhere' referenced"}));

// Stopped at an alias of an unknown anchor, the tree holds what came before it, its
// open collections closed, and the alias last, so that a caller can tell where it
// stood.
TEST(YamlTreeTest, UnknownAliasLeavesTheTreeAsFarAsParsingGot) {
  auto [tree, err] = YamlTree::Parse("a: 1\nt: [{s: {b: *nowhere, c: 2}}]\n");
  EXPECT_EQ(err.Message(), "yaml: unknown anchor 'nowhere' referenced");
  YamlTree::NodeId alias = 0;
  ASSERT_TRUE(tree.UnknownAlias(&alias));
  EXPECT_EQ(tree.KindOf(alias), YamlTree::Kind::kAlias);
  EXPECT_EQ(tree.Text(alias), "nowhere");
  EXPECT_EQ(tree.Target(alias), alias);
  // root {a: 1, t: [ {s: {b: *nowhere}} ]}
  ASSERT_EQ(tree.Children(tree.Root()).size(), 4u);
  const YamlTree::NodeId list = tree.Children(tree.Root())[3];
  ASSERT_EQ(tree.Children(list).size(), 1u);
  const YamlTree::NodeId inner = tree.Children(tree.Children(list)[0])[1];
  ASSERT_EQ(tree.Children(inner).size(), 2u);
  EXPECT_EQ(tree.Children(inner)[1], alias);

  // As a key, the alias ends its mapping without a value.
  auto [keyed, key_err] = YamlTree::Parse("{a: 1, *nowhere : 2}\n");
  ASSERT_TRUE(keyed.UnknownAlias(&alias));
  EXPECT_EQ(keyed.Children(keyed.Root()).size(), 3u);
}

std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Block mappings nested `levels` deep, one more space of indentation each.
std::string NestedBlockMappings(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += std::string(static_cast<size_t>(i), ' ') + "a:\n";
  return s;
}

TEST(YamlTreeTest, NestingBeyondTenThousandLevelsIsASyntaxError) {
  EXPECT_TRUE(MustParse(Repeat("[", 10000) + Repeat("]", 10000)).HasDocument());
  EXPECT_TRUE(MustParse(Repeat("- ", 10000) + "x").HasDocument());
  // Sequences written at their key's indentation open no level of their own.
  std::string indentless;
  for (int i = 0; i < 5001; ++i) {
    const std::string pad(static_cast<size_t>(i), ' ');
    indentless += pad + "a:\n" + pad + "-\n";
  }
  EXPECT_TRUE(MustParse(indentless).HasDocument());

  const std::string limit = "exceeded max depth of 10000";
  EXPECT_EQ(YamlTree::Parse(Repeat("[", 10001)).second.Message(), "yaml: " + limit);
  EXPECT_EQ(YamlTree::Parse("a: " + Repeat("{b: ", 10001)).second.Message(), "yaml: " + limit);
  EXPECT_EQ(YamlTree::Parse(Repeat("[\n", 10001)).second.Message(), "yaml: line 10001: " + limit);
  EXPECT_EQ(YamlTree::Parse(Repeat("- ", 10001) + "x").second.Message(), "yaml: " + limit);
  EXPECT_EQ(YamlTree::Parse(NestedBlockMappings(10001)).second.Message(),
            "yaml: line 10001: " + limit);
}

// Everything a tree tells of one node, children and target included.
std::string Describe(const YamlTree& tree) {
  std::string out;
  for (YamlTree::NodeId id = 0; id < tree.Size(); ++id) {
    out += std::to_string(static_cast<int>(tree.KindOf(id))) + " " +
           std::to_string(static_cast<int>(tree.StyleOf(id))) + " " + std::string(tree.Tag(id)) +
           " " + std::to_string(tree.Line(id)) + " [" + std::string(tree.Text(id)) + "]";
    for (const YamlTree::NodeId child : tree.Children(id)) out += " " + std::to_string(child);
    if (tree.KindOf(id) == Kind::kAlias) out += " -> " + std::to_string(tree.Target(id));
    out += "\n";
  }
  return out;
}

// Parsed in place, the texts overwrite the bytes the reader has taken, or move to
// storage of their own once one would overtake it; either way the tree is Parse's.
TEST(YamlTreeTest, ParseInPlaceGivesParsesTree) {
  const std::string widening = "\"" + Repeat("\\L", 3000) + "\"";  // 2 bytes to 3 each
  std::string utf16 = "\xff\xfe";  // UTF-16 of 2 bytes to UTF-8 of 3 each
  for (const char16_t c : u"k: " + std::u16string(400, u'\u20ac') + u"\nl: [\u20ac]\n") {
    utf16 += static_cast<char>(c & 0xff);
    utf16 += static_cast<char>(c >> 8);
  }
  for (const std::string& text : std::initializer_list<std::string>{
           "a: &x plain\nb: [*x, 'q''s', \"e\\x41\\u00e9\"]\nc: |\n  block\n  text\n",
           Repeat("- item\n", 2000),
           "a: " + widening + "\nb: [" + Repeat("x, ", 3000) + "y]\n",
           "a: 1\nb: " + widening + "\n",
           "a: 1\nb: [{c: *nowhere}]\n",
           "\xef\xbb\xbfk: v\n---\nnext: document\n",
           utf16,
           "",
       }) {
    auto [expected, expected_err] = YamlTree::Parse(text);
    auto [tree, err] = YamlTree::ParseInPlace(text);
    EXPECT_EQ(err.Message(), expected_err.Message()) << text;
    EXPECT_EQ(Describe(tree), Describe(expected)) << text;
  }
}

}  // namespace
}  // namespace node::base
