#include <node/config/config.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <node/app/app.h>

#include <node/tests/support/capture_stderr.h>

namespace node::config {
namespace {

// One YAML text and what loading it gives: the error's text, or the record.
struct Case {
  std::string yaml;
  std::string error;  // empty: success
  std::string key = "";
  std::vector<std::string> addrs = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << "yaml: " << c.yaml; }

class LoadTest : public ::testing::TestWithParam<Case> {};

TEST_P(LoadTest, GivesRecordOrExactError) {
  const Case& c = GetParam();
  auto [config, err] = NewFromText(c.yaml);
  if (!c.error.empty()) {
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(config, nullptr);
    return;
  }
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Velomar.SwarmKey, c.key);
  EXPECT_EQ(config->GrpcServer.ListenAddrs, c.addrs);
}

const char kExample[] =
    "velomar:\n"
    "  swarmKey: k3y\n"
    "grpcServer:\n"
    "  listenAddrs:\n"
    "    - 192.0.2.10:443\n"
    "    - 198.51.100.7:443\n";

std::string Errors(std::initializer_list<const char*> messages) {
  std::string text = "yaml: unmarshal errors:";
  for (const char* m : messages) text += std::string("\n  ") + m;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Matching, LoadTest,
    ::testing::Values(
        Case{kExample, "", "k3y", {"192.0.2.10:443", "198.51.100.7:443"}},
        Case{"{velomar: {swarmKey: k}, grpcServer: {listenAddrs: [a, b]}} # flow",
             "",
             "k",
             {"a", "b"}},
        Case{"'velomar': {\"swarmKey\": k}\n\"grpc\\x53erver\": {listenAddrs: [a]}\n",
             "",
             "k",
             {"a"}},
        Case{"grpcserver: {listenAddrs: [a]}\nGrpcServer: {listenAddrs: [b]}\n"
             "velomar: {swarm_key: k, SwarmKey: k}\n",
             ""},
        // Unmatched keys are passed over undecoded, whatever their values hold.
        Case{"other: {a: 1, a: 2, b: !!int nope, c: !!binary '%%'}\nvelomar: {x: [1, 1]}\n", ""},
        Case{"~: {grpcServer: 1}\n1: x\ntrue: y\n? \n: z\n", ""},
        Case{"!!binary Z3JwY1NlcnZlcg==: {listenAddrs: [a]}\n", "", "", {"a"}},
        Case{"? {a: 1}\n: x\n? [b]\n: y\n", Errors({"line 1: cannot unmarshal !!map into string",
                                                    "line 3: cannot unmarshal !!seq into string"})},
        // A mapping written as a key is a type error; its own keys are not tested.
        Case{"velomar: {? {a: 1, a: 2} : x}\n",
             Errors({"line 1: cannot unmarshal !!map into string"})}));

INSTANTIATE_TEST_SUITE_P(
    Duplicates, LoadTest,
    ::testing::Values(
        Case{"other: 1\nb: 1\nc: 1\nother: 2\nd: 1\ne: 1\nf: 1\ng: 1\nother: 3\n",
             Errors({"line 4: mapping key \"other\" already defined at line 1",
                     "line 9: mapping key \"other\" already defined at line 1",
                     "line 9: mapping key \"other\" already defined at line 4"})},
        Case{"velomar: {}\n'velomar': {}\n",
             Errors({"line 2: mapping key \"velomar\" already defined at line 1"})},
        Case{"x: &a k\n*a : 1\n*a : 2\n",
             Errors({"line 3: mapping key \"a\" already defined at line 2"})},
        Case{"\"a\\tb\\\"\": 1\n\"a\\tb\\\"\": 2\n",
             Errors({"line 2: mapping key \"a\\tb\\\"\" already defined at line 1"})},
        // A mapping with a duplicate is not decoded at all.
        Case{"grpcServer: {listenAddrs: [a], listenAddrs: [b]}\nvelomar: {swarmKey: !!int x, x: 1, "
             "x: 2}\n",
             Errors({"line 1: mapping key \"listenAddrs\" already defined at line 1",
                     "line 2: mapping key \"x\" already defined at line 2"})},
        Case{"swarm: {velomar: {a: 1, a: 2}}\nvelomar: {swarmKey: k, other: {a: 1, a: 2}}\n", "",
             "k"},
        Case{"k: &k velomar\nvelomar: {swarmKey: a}\n*k : {swarmKey: b}\n",
             Errors({"line 3: field velomar already set in type config.Config"})},
        Case{"k: &k listenAddrs\ngrpcServer: {<<: {listenAddrs: [a], *k : [b]}}\n",
             Errors({"line 2: field listenAddrs already set in type config.GrpcServer"})},
        // Many keys: pairs still come by the earlier key, then the later.
        Case{"k0: 0\nk1: 0\nk2: 0\nk3: 0\nk4: 0\nk5: 0\nk6: 0\nk7: 0\nk8: 0\nk9: 0\n"
             "k10: 0\nk11: 0\nk12: 0\nk13: 0\nk14: 0\nk15: 0\nk16: 0\nk17: 0\nk18: 0\nk19: 0\n"
             "k5: 1\nk2: 1\nk5: 2\n",
             Errors({"line 22: mapping key \"k2\" already defined at line 3",
                     "line 21: mapping key \"k5\" already defined at line 6",
                     "line 23: mapping key \"k5\" already defined at line 6",
                     "line 23: mapping key \"k5\" already defined at line 21"})}));

INSTANTIATE_TEST_SUITE_P(
    ValuesAndNulls, LoadTest,
    ::testing::Values(
        Case{"grpcServer:\n  listenAddrs: [a, ~, null, '', b, !!null , \"null\", NULL]\n",
             "",
             "",
             {"a", "", "b", "null"}},
        Case{"grpcServer: {listenAddrs: [443, true, 0x1F, 1.50, 2001-12-14, +007]}\n",
             "",
             "",
             {"443", "true", "0x1F", "1.50", "2001-12-14", "+007"}},
        Case{"velomar: {swarmKey: 000123}\n", "", "000123"},
        Case{"velomar: {swarmKey: \"a\\x41\\u00e9\", x: 1}\n", "", "aA\xc3\xa9"},
        Case{"velomar:\n  swarmKey: >\n    folded\n    text\n", "", "folded text\n"},
        Case{"velomar: {swarmKey: ~}\ngrpcServer: {listenAddrs: }\n", ""},
        Case{"velomar:\ngrpcServer: null\n", ""},
        Case{"velomar: {swarmKey: [a]}\ngrpcServer: {listenAddrs: {a: b}}\n",
             Errors({"line 1: cannot unmarshal !!seq into string",
                     "line 2: cannot unmarshal !!map into []string"})},
        Case{"grpcServer:\n  listenAddrs: 192.0.2.10:443\n",
             Errors({"line 2: cannot unmarshal !!str `192.0.2...` into []string"})},
        Case{"grpcServer: {listenAddrs: abcdefghij}\n",
             Errors({"line 1: cannot unmarshal !!str `abcdefghij` into []string"})},
        Case{"grpcServer: {listenAddrs: [a, [b], {c: d}, e]}\n",
             Errors({"line 1: cannot unmarshal !!seq into string",
                     "line 1: cannot unmarshal !!map into string"})},
        Case{"abc\n", Errors({"line 1: cannot unmarshal !!str `abc` into config.Config"})},
        Case{"- a\n", Errors({"line 1: cannot unmarshal !!seq into config.Config"})},
        Case{"velomar: 12\ngrpcServer: true\n",
             Errors({"line 1: cannot unmarshal !!int `12` into config.Velomar",
                     "line 2: cannot unmarshal !!bool `true` into config.GrpcServer"})},
        Case{"a: [velomar: 1]\nvelomar: 0o17\ngrpcServer: 0x1f\n",
             Errors({"line 2: cannot unmarshal !!int `0o17` into config.Velomar",
                     "line 3: cannot unmarshal !!int `0x1f` into config.GrpcServer"})},
        Case{"velomar: -.5e3\ngrpcServer: .NaN\n",
             Errors({"line 1: cannot unmarshal !!float `-.5e3` into config.Velomar",
                     "line 2: cannot unmarshal !!float `.NaN` into config.GrpcServer"})},
        Case{"velomar: 2001-12-14t21:59:43.10-05:00\ngrpcServer: 1_000\n",
             Errors({"line 1: cannot unmarshal !!timestamp `2001-12...` into config.Velomar",
                     "line 2: cannot unmarshal !!str `1_000` into config.GrpcServer"})},
        Case{"velomar: |\n  two\n  lines\n",
             Errors({"line 1: cannot unmarshal !!str `two\nlines\n` into config.Velomar"})}));

INSTANTIATE_TEST_SUITE_P(
    Tags, LoadTest,
    ::testing::Values(
        Case{"velomar: {swarmKey: !!str 12}\ngrpcServer: {listenAddrs: [!!float 1, !custom x, ! "
             "2]}\n",
             "",
             "12",
             {"1", "x", "2"}},
        Case{"grpcServer: {listenAddrs: [!!timestamp 2001-12-14 21:59:43.10 -5, !!timestamp "
             "2001-12-15 2:59:43.10\t Z]}\n",
             "",
             "",
             {"2001-12-14 21:59:43.10 -5", "2001-12-15 2:59:43.10\t Z"}},
        Case{"grpcServer: {listenAddrs: [!!int abc]}\n",
             "yaml: cannot decode !!str `abc` as a !!int"},
        Case{"grpcServer: {listenAddrs: [!!bool 1]}\n",
             "yaml: cannot decode !!int `1` as a !!bool"},
        Case{"grpcServer: {listenAddrs: [!!int 1.5]}\n",
             "yaml: cannot decode !!float `1.5` as a !!int"},
        Case{"grpcServer: {listenAddrs: [!!int 2001-12-14]}\n",
             "yaml: cannot decode !!timestamp `2001-12-14` as a !!int"},
        Case{"grpcServer: {listenAddrs: [!<tag:yaml.org,2002:null> x]}\n",
             "yaml: cannot decode !!str `x` as a !!null"},
        // Stopping drops what was collected.
        Case{"velomar: 1\ngrpcServer: {listenAddrs: [!!timestamp 12]}\n",
             "yaml: cannot decode !!int `12` as a !!timestamp"},
        Case{"velomar: !custom 12\n",
             Errors({"line 1: cannot unmarshal !custom `12` into config.Velomar"})},
        // A collection shows its kind whatever its tag; a scalar always shows its value.
        Case{"velomar: !custom [a]\ngrpcServer: {listenAddrs: !!seq {a: 1}}\n",
             Errors({"line 1: cannot unmarshal !!seq into config.Velomar",
                     "line 2: cannot unmarshal !!map into []string"})},
        Case{"grpcServer: {listenAddrs: !!map abc}\n",
             Errors({"line 1: cannot unmarshal !!map `abc` into []string"})},
        Case{"velomar: {swarmKey: !!binary aGVsbG8=}\ngrpcServer:\n  listenAddrs:\n"
             "    - !!binary |\n      MTkyLjAu\n      Mi4xMDo0NDM=\n",
             "",
             "hello",
             {"192.0.2.10:443"}},
        Case{"grpcServer: {listenAddrs: [!!binary aGk]}\n",
             "yaml: !!binary value contains invalid base64 data"},
        Case{"grpcServer: {listenAddrs: [!!binary 'aG k=']}\n",
             "yaml: !!binary value contains invalid base64 data"},
        Case{"grpcServer: {listenAddrs: !!binary aGVsbG8gd29ybGQ=}\n",
             Errors({"line 1: cannot unmarshal !!binary `aGVsbG8...` into []string"})}));

INSTANTIATE_TEST_SUITE_P(
    AnchorsAndMerges, LoadTest,
    ::testing::Values(
        Case{"keys: &k k3y\naddrs: &a [a, b]\nvelomar: {swarmKey: *k}\ngrpcServer: {listenAddrs: "
             "*a}\n",
             "",
             "k3y",
             {"a", "b"}},
        Case{"x: &a [old]\ny: &a [new]\ngrpcServer: {listenAddrs: *a}\n", "", "", {"new"}},
        Case{"base: &b {grpcServer: {listenAddrs: [m]}}\n<<: *b\n", "", "", {"m"}},
        Case{"base: &b {grpcServer: {listenAddrs: [m]}}\n<<: *b\ngrpcServer: {listenAddrs: [d]}\n",
             "",
             "",
             {"d"}},
        Case{"<<: [{velomar: {swarmKey: first}}, {velomar: {swarmKey: second}, grpcServer: "
             "{listenAddrs: "
             "[s]}}]\n",
             "",
             "first",
             {"s"}},
        Case{"!!merge <<: {grpcServer: {listenAddrs: [m]}}\n", "", "", {"m"}},
        Case{"'<<': {grpcServer: {listenAddrs: [m]}}\n", ""},
        Case{"grpcServer: {<<: {listenAddrs: [m]}, x: 1}\nvelomar: {<<: [{swarmKey: k}]}\n",
             "",
             "k",
             {"m"}},
        // Merged after the mapping's own keys, wherever "<<" stands.
        Case{"<<: {velomar: 1}\ngrpcServer: 2\n",
             Errors({"line 2: cannot unmarshal !!int `2` into config.GrpcServer",
                     "line 1: cannot unmarshal !!int `1` into config.Velomar"})},
        Case{"a: &a {x: 1, x: 2}\n<<: *a\n",
             Errors({"line 1: mapping key \"x\" already defined at line 1"})},
        Case{"<<: [a]\n", "yaml: map merge requires map or sequence of maps as the value"},
        Case{"s: &s [a]\n<<: *s\n",
             "yaml: map merge requires map or sequence of maps as the value"},
        Case{"<<:\n", "yaml: map merge requires map or sequence of maps as the value"},
        Case{"velomar: &v {x: 1, <<: *v}\n", "yaml: anchor 'v' value contains itself"},
        Case{"grpcServer: &g\n  listenAddrs: *g\n", "yaml: anchor 'g' value contains itself"},
        Case{"grpcServer:\n  listenAddrs: &l [a, *l]\n", "yaml: anchor 'l' value contains itself"},
        Case{"&r {velomar: *r}\n", "yaml: anchor 'r' value contains itself"},
        Case{"grpcServer: &g {listenAddrs: [*g]}\n", "yaml: anchor 'g' value contains itself"},
        // An alias to a node that is not being decoded is an ordinary value.
        Case{"a: &s {x: 1}\nvelomar: *s\ngrpcServer: {listenAddrs: &l [p]}\nb: *l\n",
             "",
             "",
             {"p"}}));

// `text` (UTF-8, characters below U+10000) in UTF-16 with its byte-order mark.
std::string Utf16(std::string_view text, bool little_endian) {
  std::string out = little_endian ? "\xff\xfe" : "\xfe\xff";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    int extra = c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    if (extra > 0) code = c & (extra == 2 ? 0x0f : 0x1f);
    for (int k = 1; k <= extra; ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    i += 1 + extra;
    const char hi = static_cast<char>(code >> 8), lo = static_cast<char>(code & 0xff);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    DocumentsAndEncodings, LoadTest,
    ::testing::Values(
        Case{"", ""}, Case{"# only\n\n# comments\n", ""}, Case{"---\n", ""},
        Case{"--- ~\n...\n", ""}, Case{"---\n---\ngrpcServer: {listenAddrs: [a]}\n", ""},
        Case{"grpcServer: {listenAddrs: [a]}\n---\ngrpcServer: {listenAddrs: [b]}\n--- [\n",
             "",
             "",
             {"a"}},
        Case{"\xef\xbb\xbfgrpcServer: {listenAddrs: [a]}\n", "", "", {"a"}},
        Case{Utf16("grpcServer: {listenAddrs: [a]}\n", true), "", "", {"a"}},
        Case{Utf16("velomar: {swarmKey: k\xc3\xa9y}\n", false), "", "k\xc3\xa9y"},
        Case{"velomar: {swarmKey: \xc3}\n", "yaml: invalid trailing UTF-8 octet"},
        Case{"velomar:\n  swarmKey: [\n", "yaml: line 2: did not find expected node content"},
        Case{"grpcServer: {listenAddrs: [*k]}\n", "yaml: unknown anchor 'k' referenced"},
        // Later documents are never decoded, whatever they hold and wherever they begin.
        Case{"grpcServer: {listenAddrs: [a]}\n---\n\xff\n", "", "", {"a"}},
        Case{"grpcServer: {listenAddrs: [a]}\n---\n#" + std::string(3000, 'x') + "\n\xff\n",
             "",
             "",
             {"a"}},
        Case{"grpcServer: {listenAddrs: [a]}\n#" + std::string(3000, 'x') + "\n\xff\n",
             "yaml: invalid leading UTF-8 octet"}));

// The swarm key never appears in an error text.
INSTANTIATE_TEST_SUITE_P(
    SwarmKeySecrecy, LoadTest,
    ::testing::Values(
        Case{"velomar: {swarmKey: !!int s3cr3t}\n", "yaml: cannot decode !!str as a !!int"},
        Case{"k: &k !!bool s3cr3t\ngrpcServer: {listenAddrs: [*k]}\nvelomar: {swarmKey: *k}\n",
             "yaml: cannot decode !!str as a !!bool"},
        Case{"velomar: {swarmKey: &k s3cr3t-s3cr3t}\ngrpcServer: {listenAddrs: *k}\n",
             Errors({"line 1: cannot unmarshal !!str into []string"})},
        Case{"velomar: {!!binary c3dhcm1LZXk=: &k s3cr3t}\ngrpcServer: {listenAddrs: *k}\n",
             Errors({"line 1: cannot unmarshal !!str into []string"})},
        // A key written unquoted with a leading '*' is an alias: an unknown one is not
        // named where it stands in the swarm key's value, in either style.
        Case{"velomar:\n  swarmKey: *Qx7-k_9\n", "yaml: unknown anchor referenced"},
        Case{"{velomar: {swarmKey: *Qx7}}\n", "yaml: unknown anchor referenced"},
        Case{"velomar: {swarmKey: [a, {b: *Qx7}]}\n", "yaml: unknown anchor referenced"},
        Case{"k: &k swarmKey\nvelomar: {*k : *Qx7}\n", "yaml: unknown anchor referenced"},
        Case{"velomar: &v\n  swarmKey: *v\n", "yaml: anchor value contains itself"},
        // Nothing inside the swarm key's value reaches a message: neither the keys of a
        // mapping written there nor texts reached from it by another route.
        Case{"velomar: {swarmKey: {s3cr3t: 1, s3cr3t: 2}}\n",
             Errors({"line 1: mapping key already defined at line 1"})},
        Case{"m: &m {s3cr3t: 1, s3cr3t: 2}\nvelomar: {swarmKey: *m}\ngrpcServer: {listenAddrs: "
             "[*m]}\n",
             Errors({"line 1: mapping key already defined at line 1",
                     "line 1: mapping key already defined at line 1"})},
        // Written unquoted with a leading '!', a key is read as a tag: one the decoder
        // does not know is shown as !!str. With a leading ',' in flow style, what follows
        // is a key of the section, and a mapping there is only a type error.
        Case{"a: &a !s3cr3t\nvelomar: {swarmKey: *a}\ngrpcServer: {listenAddrs: *a}\n",
             Errors({"line 1: cannot unmarshal !!str into []string"})},
        Case{"{velomar: {swarmKey: ,{s3cr3t: 1, s3cr3t: 2}}}\n",
             Errors({"line 1: cannot unmarshal !!map into string"})},
        Case{"grpcServer: &g {listenAddrs: s3cr3t}\nvelomar: {swarmKey: *g}\n",
             Errors({"line 1: cannot unmarshal !!str into []string",
                     "line 1: cannot unmarshal !!map into string"})}));

// A swarm key written unquoted is read by YAML as whatever its first character
// makes of it: an alias, a tag, an anchor, a flow collection, a comment, a split of
// the surrounding mapping. No part of it reaches an error text, in any place it can
// stand.
TEST(SwarmKeySecrecyTest, NoErrorShowsAnyPartOfTheKeyWhateverItBeginsWith) {
  const std::string tails[] = {"Zq9k3y",
                               "Zq9 k3y",
                               "Zq9:k3y",
                               "Zq9,k3y}",
                               "Zq9]k3y",
                               "Zq9*k3y",
                               "{Zq9k3y: 1, Zq9k3y: 2}",
                               "[Zq9k3y, {a: Zq9k3y, a: 1}]"};
  const std::string places[] = {
      "velomar:\n  swarmKey: @\n",
      "{velomar: {swarmKey: @}}\n",
      "a: &a @\nvelomar: {swarmKey: *a}\ngrpcServer: {listenAddrs: *a}\n",
      "grpcServer: {listenAddrs: [a]}\nvelomar:\n  swarmKey: @\n  other: 1\n",
  };
  int failed = 0;
  for (char first = 0x21; first < 0x7f; ++first) {
    for (const std::string& tail : tails) {
      for (const std::string& place : places) {
        std::string text = place;
        text.replace(text.find('@'), 1, first + tail);
        const std::string error = NewFromText(text).second.Message();
        if (!error.empty()) ++failed;
        EXPECT_EQ(error.find("Zq9"), std::string::npos) << text << "\n" << error;
        EXPECT_EQ(error.find("k3y"), std::string::npos) << text << "\n" << error;
      }
    }
  }
  EXPECT_GT(failed, 0);
}

std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(LoadLimitsTest, LongMergeChainsAndDeepValuesNeedNoDeepStack) {
  std::string chain = "m0: &m0 {grpcServer: {listenAddrs: [deep]}}\n";
  for (int i = 1; i <= 50000; ++i) {
    chain += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" +
             std::to_string(i - 1) + "}\n";
  }
  chain += "<<: *m50000\n";
  auto [config, err] = NewFromText(chain);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(config->GrpcServer.ListenAddrs, std::vector<std::string>{"deep"});

  const std::string deep =
      "grpcServer: {listenAddrs: [" + Repeat("[", 9998) + Repeat("]", 9998) + "]}\n";
  EXPECT_EQ(NewFromText(deep).second.Message(),
            Errors({"line 1: cannot unmarshal !!seq into string"}));
}

TEST(LoadLimitsTest, SelfMultiplyingDocumentStopsAsExcessiveAliasing) {
  // Each level merges the previous one ten times: 10^12 mappings once expanded.
  std::string bomb = "l0: &l0 {grpcServer: {listenAddrs: [x]}}\n";
  for (int i = 1; i <= 12; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [" + prev;
    for (int k = 1; k < 10; ++k) bomb += ", " + prev;
    bomb += "]}\n";
  }
  bomb += "<<: *l12\n";
  EXPECT_EQ(NewFromText(bomb).second.Message(), "yaml: document contains excessive aliasing");

  std::string lists = "l0: &l0 [a, b, c, d, e, f, g, h, i, j]\n";
  for (int i = 1; i <= 12; ++i) {
    lists += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" +
             Repeat("*l" + std::to_string(i - 1) + ", ", 9) + "*l" + std::to_string(i - 1) + "]\n";
  }
  lists += "grpcServer: {listenAddrs: *l12}\n";
  auto [config, err] = NewFromText(lists);
  EXPECT_EQ(err.Message().substr(0, 24), "yaml: unmarshal errors:\n");
}

// Equal keys are reported pair by pair: past a bound the pairs are counted in one
// closing line, so a few kilobytes can't make megabytes of error text.
TEST(LoadLimitsTest, ManyEqualKeysGiveTheFirstMessagesThenTheirCount) {
  const std::string text = NewFromText(Repeat("x: 1\n", 4000)).second.Message();
  EXPECT_LT(text.size(), 100u * 1024);
  EXPECT_TRUE(text.starts_with(Errors({"line 2: mapping key \"x\" already defined at line 1",
                                       "line 3: mapping key \"x\" already defined at line 1"})))
      << text.substr(0, 200);
  std::size_t shown = 0;
  for (std::size_t at = 0; (at = text.find("\n  line ", at)) != std::string::npos; ++at) ++shown;
  const std::size_t last = text.rfind("\n  ");
  EXPECT_EQ(text.substr(last),
            "\n  ... and " + std::to_string(4000 * 3999 / 2 - shown) + " more errors");
  // The last message shown is whole, and the pairs go on by the earlier key.
  const std::string before = text.substr(0, last);
  EXPECT_TRUE(before.ends_with(" already defined at line 1")) << before.substr(before.size() - 80);

  // A message is never cut, the first one kept whatever its size.
  const std::string key(200000, 'k');
  const std::string big = NewFromText("? " + key + "\n: 1\n? " + key + "\n: 2\n").second.Message();
  EXPECT_TRUE(big ==
              Errors({("line 3: mapping key \"" + key + "\" already defined at line 1").c_str()}))
      << big.size() << " bytes: " << big.substr(0, 80);
}

TEST(LoadLimitsTest, AListDecodedOnceThroughAnAliasIsNoRunaway) {
  const std::string list =
      "all: &all [" + Repeat("a, ", 600000) + "z]\ngrpcServer: {listenAddrs: *all}\n";
  auto [config, err] = NewFromText(list);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(config->GrpcServer.ListenAddrs.size(), 600001u);
}

// A list of plain texts is kept where the parsed file holds it, and one that is most
// of the file's texts takes that storage over: every such list holds exactly its own
// texts, whatever stands before, between or after them, stays a value that can be
// changed, and masks what it holds of a secret.
TEST(ListTest, HoldsItsOwnTextsWhereverTheyAreStored) {
  const std::string a(40, 'a'), b(40, 'b');
  struct Row {
    std::string yaml;
    std::vector<std::string> addrs;
    std::string dump;
  };
  const Row rows[] = {
      {"velomar: {swarmKey: s3cr3t}\ngrpcServer: {listenAddrs: [" + a + ", '', " + b + "]}\n",
       {a, "", b},
       "{{******} {[" + a + "  " + b + "]}}"},
      {"grpcServer:\n  listenAddrs:\n    - " + a +
           "\n    - \"\\x41\"\nvelomar:\n  swarmKey: s3cr3t\n",
       {a, "A"},
       "{{******} {[" + a + " A]}}"},
      // Texts that are not one run of the file's: a null between, an alias, a tag.
      {"grpcServer: {listenAddrs: [" + a + ", ~, " + b + "]}\n", {a, b}, ""},
      {"x: &x " + b + "\ngrpcServer: {listenAddrs: [" + a + ", *x, " + a + "]}\n", {a, b, a}, ""},
      {"grpcServer: {listenAddrs: [" + a + ", !!binary QUJD, " + b + "]}\n", {a, "ABC", b}, ""},
      // Two lists of the same texts: one of them takes the storage, both hold them.
      {"l: &l [" + a + ", " + b + "]\ngrpcServer: {listenAddrs: *l, <<: {listenAddrs: *l}}\n",
       {a, b},
       ""},
      // Texts of a secret, wherever the key stands, are masked one by one.
      {"other: {swarmKey: &k [" + a + ", " + b + "]}\ngrpcServer: {listenAddrs: *k}\n",
       {a, b},
       "{{******} {[****** ******]}}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.yaml);
    auto [config, err] = NewFromText(row.yaml);
    ASSERT_FALSE(err) << err.Message();
    TextList& list = config->GrpcServer.ListenAddrs;
    EXPECT_EQ(list, row.addrs);
    if (!row.dump.empty()) {
      EXPECT_EQ(config->Dump(), row.dump);
    }
    const TextList copy = list;
    list.push_back(list.front());  // one of its own texts, read as the list changes
    list.push_back("x");
    std::vector<std::string> more = row.addrs;
    more.push_back(row.addrs.front());
    more.push_back("x");
    EXPECT_EQ(list, more);
    EXPECT_EQ(copy, row.addrs);
  }
}

TEST(ConfigTest, DumpMasksTheSwarmKeyWhateverItHolds) {
  Config config;
  EXPECT_EQ(config.Dump(), "{{******} {[]}}");
  config.Velomar.SwarmKey = std::string(100, 'k');
  config.GrpcServer.ListenAddrs = {"192.0.2.10:443", "198.51.100.7:443"};
  EXPECT_EQ(config.Dump(), "{{******} {[192.0.2.10:443 198.51.100.7:443]}}");
  EXPECT_EQ(config.Name(), "config");
  EXPECT_EQ(dynamic_cast<app::ComponentRunnable*>(static_cast<app::Component*>(&config)), nullptr);
}

TEST(ConfigTest, InitLogsTheDumpOnLoggerConfig) {
  auto [config, err] = NewFromText(kExample);
  ASSERT_FALSE(err);
  app::App app;
  base::Error init;
  const std::string out = ::node::testing::CaptureStderr(
      [&] { init = config->Init(base::Context::Background(), app); });
  EXPECT_FALSE(init);
  EXPECT_NE(out.find("\tINFO\tconfig\t"), std::string::npos) << out;
  EXPECT_NE(out.find("\t{{******} {[192.0.2.10:443 198.51.100.7:443]}}"), std::string::npos) << out;
  EXPECT_EQ(out.find("k3y"), std::string::npos) << out;
}

TEST(ConfigTest, NewFromFilePassesReadErrorsOnUnchanged) {
  auto [config, err] = NewFromFile("/nonexistent/config.yml");
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(err.Message(), "open /nonexistent/config.yml: no such file or directory");
}

}  // namespace
}  // namespace node::config
