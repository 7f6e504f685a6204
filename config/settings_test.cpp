// Settings a node of one's own declares: its own section and keys added to one of the
// node's, decoded by the node's rules from the same load.
#include <node/config/settings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <node/config/config.h>

namespace node::config {
namespace {

using namespace std::chrono_literals;

struct Peer {
  std::string Addr;
  std::uint64_t Weight = 1;
};
struct Limits {
  std::int64_t Offset = 0;
};
struct Storage {
  std::string Path;
  TextList Tags;
  std::int64_t Offset = -1;
  std::uint64_t MaxBytes = 1024;
  bool Sync = false;
  double Ratio = 0.5;
  std::chrono::nanoseconds Flush = 5s;
  std::string Token;
  Limits Limit;
  std::vector<Peer> Peers;
};
struct ServerExtra {
  std::uint64_t MaxConnections = 0;
  std::string Password;
};

const Settings<Storage> storage(
    "storage",
    Keys<Storage>("storage.Settings")
        .Key("path", &Storage::Path)
        .Key("tags", &Storage::Tags)
        .Key("offset", &Storage::Offset)
        .Key("maxBytes", &Storage::MaxBytes)
        .Key("sync", &Storage::Sync)
        .Key("ratio", &Storage::Ratio)
        .Key("flush", &Storage::Flush)
        .Secret("token", &Storage::Token)
        .Section("limit", &Storage::Limit,
                 Keys<Limits>("storage.Limits").Key("offset", &Limits::Offset))
        .Sections(
            "peers", &Storage::Peers,
            Keys<Peer>("storage.Peer").Key("addr", &Peer::Addr).Key("weight", &Peer::Weight)));

const Settings<ServerExtra> server(InSection{"grpcServer"},
                                   Keys<ServerExtra>("server.Extra")
                                       .Key("maxConnections", &ServerExtra::MaxConnections)
                                       .Secret("password", &ServerExtra::Password));

// A second section of one's own, where texts reached from a secret by an alias land
// in every kind of member.
struct Mirror {
  std::string Addr;
  std::uint64_t Weight = 0;
  std::vector<std::string> Tags;
  std::vector<Peer> Peers;
};
const Settings<Mirror> mirror(
    "mirror",
    Keys<Mirror>("mirror.Mirror")
        .Key("addr", &Mirror::Addr)
        .Key("weight", &Mirror::Weight)
        .Key("tags", &Mirror::Tags)
        .Sections("peers", &Mirror::Peers,
                  Keys<Peer>("mirror.Peer").Key("addr", &Peer::Addr).Key("weight", &Peer::Weight)));

std::string Errors(std::initializer_list<const char*> messages) {
  std::string text = "yaml: unmarshal errors:";
  for (const char* m : messages) text += std::string("\n  ") + m;
  return text;
}

TEST(SettingsTest, DecodesEveryKindFromTheOneLoadAndDumpsAfterTheNodesOwn) {
  auto [config, err] = NewFromText(
      "velomar: {swarmKey: k3y}\n"
      "grpcServer: {listenAddrs: [a], maxConnections: 0x1f, password: pa55}\n"
      "storage:\n"
      "  path: /var/lib/x\n"
      "  tags: [t1, ~, 2]\n"
      "  offset: 0o17\n"
      "  maxBytes: 18446744073709551615\n"
      "  sync: True\n"
      "  ratio: 1e3\n"
      "  flush: 1m30s\n"
      "  token: t0k3n\n"
      "  limit: {offset: -9223372036854775808}\n"
      "  peers: [{addr: p1}, ~, {addr: p2, weight: 7}]\n");
  ASSERT_FALSE(err) << err.Message();
  const Storage& s = storage.Get(*config);
  EXPECT_EQ(s.Path, "/var/lib/x");
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"t1", "2"}));
  EXPECT_EQ(s.Offset, 15);
  EXPECT_EQ(s.MaxBytes, UINT64_MAX);
  EXPECT_TRUE(s.Sync);
  EXPECT_EQ(s.Ratio, 1000.0);
  EXPECT_EQ(s.Flush, 90s);
  EXPECT_EQ(s.Token, "t0k3n");
  EXPECT_EQ(s.Limit.Offset, INT64_MIN);
  ASSERT_EQ(s.Peers.size(), 2u);
  EXPECT_EQ(s.Peers[1].Addr, "p2");
  EXPECT_EQ(s.Peers[1].Weight, 7u);
  EXPECT_EQ(s.Peers[0].Weight, 1u);
  EXPECT_EQ(server.Get(*config).MaxConnections, 31u);
  EXPECT_EQ(server.Get(*config).Password, "pa55");
  EXPECT_EQ(config->Dump(),
            "{{******} {[a] 31 ******} {/var/lib/x [t1 2] 15 18446744073709551615 true 1000 1m30s "
            "****** {-9223372036854775808} [{p1 1} {p2 7}]} { 0 [] []}}");
}

// The error's text, or the dump of the record loaded.
std::string Outcome(const std::string& yaml) {
  auto [config, err] = NewFromText(yaml);
  if (err) return err.Message();
  return config->Dump();
}

// The dump with every value at its default but for the storage section's `storage`.
std::string DumpWithStorage(const std::string& storage_form) {
  return "{{******} {[] 0 ******} {" + storage_form + "} { 0 [] []}}";
}
const std::string kDefaults = " [] -1 1024 false 0.5 5s ****** {0} []";

struct Case {
  std::string yaml;
  std::string want;  // the error, or the dump
};
void PrintTo(const Case& c, std::ostream* os) { *os << "yaml: " << c.yaml; }

class SettingsLoadTest : public ::testing::TestWithParam<Case> {};

TEST_P(SettingsLoadTest, GivesTheNodesTextsForTheConsumersKeys) {
  EXPECT_EQ(Outcome(GetParam().yaml), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SettingsLoadTest,
    ::testing::Values(
        Case{"", DumpWithStorage(kDefaults)},
        // Null leaves the default; a quoted text is never a number; explicit tags
        // resolve as for the node's keys.
        Case{"storage: {offset: ~, flush: null, sync: , limit: ~, peers: ~}\n",
             DumpWithStorage(kDefaults)},
        Case{"storage: {offset: !!int \"42\", ratio: -.Inf, flush: -1.5h, sync: FALSE}\n",
             DumpWithStorage(" [] 42 1024 false -inf -1h30m0s ****** {0} []")},
        Case{"storage: {ratio: 0x10, maxBytes: +7, flush: 0}\n",
             DumpWithStorage(" [] -1 7 false 16 0s ****** {0} []")},
        Case{"base: &b {path: p, offset: 1}\nstorage: {<<: *b, offset: 3}\n",
             DumpWithStorage("p [] 3 1024 false 0.5 5s ****** {0} []")},
        // A secret's text reached by an alias in a section's first member masks that
        // member, not the section.
        Case{"velomar: {swarmKey: &k k3y}\nstorage: {path: *k}\n",
             DumpWithStorage("******" + kDefaults)},
        Case{"velomar: {swarmKey: &k 12}\nstorage: {limit: {offset: *k}}\n",
             DumpWithStorage(" [] -1 1024 false 0.5 5s ****** {******} []")},
        // and stays masked as the list of sections grows past it.
        Case{"velomar: {swarmKey: &k 12}\n"
             "storage: {peers: [{addr: *k, weight: *k}, ~, {addr: b}, {addr: c}, {addr: d}]}\n",
             DumpWithStorage(
                 " [] -1 1024 false 0.5 5s ****** {0} [{****** ******} {b 1} {c 1} {d 1}]")}));

INSTANTIATE_TEST_SUITE_P(
    TypeErrors, SettingsLoadTest,
    ::testing::Values(
        Case{"storage: {offset: abc}\n",
             Errors({"line 1: cannot unmarshal !!str `abc` into int64"})},
        Case{"storage:\n  offset: 1_000\n  maxBytes: \"42\"\n",
             Errors({"line 2: cannot unmarshal !!str `1_000` into int64",
                     "line 3: cannot unmarshal !!str `42` into uint64"})},
        Case{"storage: {offset: 9223372036854775808, maxBytes: -1}\n",
             Errors({"line 1: cannot unmarshal !!int `9223372...` into int64",
                     "line 1: cannot unmarshal !!int `-1` into uint64"})},
        Case{"storage: {sync: yes, ratio: 1e999, flush: 30}\n",
             Errors({"line 1: cannot unmarshal !!str `yes` into bool",
                     "line 1: cannot unmarshal !!float `1e999` into float64",
                     "line 1: cannot unmarshal !!int `30` into duration"})},
        Case{"storage: {flush: 30x, tags: a, path: [b], offset: !!binary MTI=}\n",
             Errors({"line 1: cannot unmarshal !!str `30x` into duration",
                     "line 1: cannot unmarshal !!str `a` into []string",
                     "line 1: cannot unmarshal !!seq into string",
                     "line 1: cannot unmarshal !!binary `MTI=` into int64"})},
        Case{"storage: {limit: 1, peers: {a: 1}}\nstorage2: x\n",
             Errors({"line 1: cannot unmarshal !!int `1` into storage.Limits",
                     "line 1: cannot unmarshal !!map into []storage.Peer"})},
        Case{"storage: {peers: [x, {weight: -2}]}\n",
             Errors({"line 1: cannot unmarshal !!str `x` into storage.Peer",
                     "line 1: cannot unmarshal !!int `-2` into uint64"})},
        Case{"storage: [1]\n", Errors({"line 1: cannot unmarshal !!seq into storage.Settings"})},
        // The node's errors and the consumer's, in file order, in one text.
        Case{"storage: {offset: x}\ngrpcServer: {listenAddrs: y, maxConnections: z}\n",
             Errors({"line 1: cannot unmarshal !!str `x` into int64",
                     "line 2: cannot unmarshal !!str `y` into []string",
                     "line 2: cannot unmarshal !!str `z` into uint64"})},
        Case{"storage: {path: a, path: b}\ngrpcServer: {maxConnections: 1, maxConnections: 2}\n",
             Errors({"line 1: mapping key \"path\" already defined at line 1",
                     "line 2: mapping key \"maxConnections\" already defined at line 2"})},
        Case{"a: &a path\nstorage: {path: x, *a : y}\n",
             Errors({"line 2: field path already set in type storage.Settings"})},
        Case{"storage: {flush: !!int 1s}\n", "yaml: cannot decode !!str `1s` as a !!int"}));

// Replaces every `mark` in `text` by `value`.
void Fill(std::string& text, std::string_view mark, const std::string& value) {
  for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += value.size()) {
    text.replace(at, mark.size(), value);
  }
}

// Every secret of the whole schema, the node's and the consumer's, written unquoted
// and so read by YAML as whatever its first character makes of it: no part of its
// text, and no anchor or alias name it holds, reaches an error text or the dump, in
// block, flow, alias, merge, tag and duplicate positions, nor through the values an
// alias of it fills under keys that are not secret.
TEST(SettingsSecrecyTest, NoSecretReachesAMessageOrTheDumpInAnyPosition) {
  const std::pair<std::string, std::string> secrets[] = {
      {"velomar", "swarmKey"}, {"storage", "token"}, {"grpcServer", "password"}};
  const std::string tails[] = {"Zq9k3y",
                               "Zq9 k3y",
                               "Zq9:k3y",
                               "Zq9,k3y}",
                               "Zq9]k3y",
                               "Zq9*k3y",
                               "{Zq9k3y: 1, Zq9k3y: 2}",
                               "[Zq9k3y, {a: Zq9k3y, a: 1}]"};
  const std::string places[] = {
      "<S>:\n  <K>: @\n  other: 1\n",
      "{<S>: {<K>: @}}\n",
      "<S>:\n  <K>:\n    - @\n",
      "<S>: {<K>: [a, {b: @}]}\n",
      "<S>:\n  <K>: @\n  <K>: @\n",
      "<S>: {<K>: !!int @}\n",
      "<S>: {<K>: !!binary @}\n",
      "m: &m {<K>: @}\n<S>: {<<: *m}\n",
      "a: &a @\n<S>: {<K>: *a}\n"
      "mirror: {addr: *a, weight: *a, tags: [*a, b], peers: [{addr: *a}, {weight: *a}]}\n",
      "<S>: {<K>: &k @}\nmirror: {addr: *k, tags: [*k]}\nvelomar: {swarmKey: &j @}\n"
      "grpcServer: {listenAddrs: [*j, x, *j]}\n",
      "a: &a @\n<S>: {<K>: *a}\nmirror: {*a : 1, *a : 2}\n",
      "<S>: &s\n  <K>: [*s]\n",
  };
  int failed = 0, loaded = 0;
  for (const auto& [section, key] : secrets) {
    for (char first = 0x21; first < 0x7f; ++first) {
      for (const std::string& tail : tails) {
        for (std::string text : places) {
          Fill(text, "<S>", section);
          Fill(text, "<K>", key);
          Fill(text, "@", first + tail);
          auto [config, err] = NewFromText(text);
          const std::string out = err ? err.Message() : config->Dump();
          (err ? failed : loaded)++;
          EXPECT_EQ(out.find("Zq9"), std::string::npos) << text << "\n" << out;
          EXPECT_EQ(out.find("k3y"), std::string::npos) << text << "\n" << out;
        }
      }
    }
  }
  EXPECT_GT(failed, 1000);
  EXPECT_GT(loaded, 1000);
}

// A declaration that is itself wrong is a programming error, met when it is made,
// before anything is read.
TEST(SettingsDeathTest, AWrongDeclarationPanicsNamingIt) {
  const auto declare_twice = [] {
    Keys<Limits>("x.L").Key("offset", &Limits::Offset).Key("offset", &Limits::Offset);
  };
  EXPECT_EXIT(declare_twice(), ::testing::ExitedWithCode(2),
              "panic: config key \"offset\" declared twice in x.L");
  EXPECT_EXIT(Settings<Limits>("velomar", Keys<Limits>("x.L")), ::testing::ExitedWithCode(2),
              "panic: config section \"velomar\" is one of the node's");
  EXPECT_EXIT(Settings<Limits>("storage", Keys<Limits>("x.L")), ::testing::ExitedWithCode(2),
              "panic: config section \"storage\" declared twice");
  EXPECT_EXIT(Settings<Limits>(InSection{"grpcServer"},
                               Keys<Limits>("x.L").Key("listenAddrs", &Limits::Offset)),
              ::testing::ExitedWithCode(2),
              "panic: config key \"listenAddrs\" declared twice in section grpcServer");
  EXPECT_EXIT(
      Settings<ServerExtra>(InSection{"grpcServer"},
                            Keys<ServerExtra>("x.S").Key("password", &ServerExtra::Password)),
      ::testing::ExitedWithCode(2),
      "panic: config key \"password\" declared twice in section grpcServer");
  EXPECT_EXIT(Settings<Limits>(InSection{"storage"}, Keys<Limits>("x.L")),
              ::testing::ExitedWithCode(2),
              "panic: config section \"storage\" is not one of the node's sections");
  EXPECT_EXIT(Keys<Limits>("x.L").Key("<<", &Limits::Offset), ::testing::ExitedWithCode(2),
              "panic: config key \"<<\" is not allowed");
  // Read from a record loaded before the declaration.
  const auto read_late = [] {
    const std::unique_ptr<Config> config = NewFromText("").first;
    const Settings<Limits> late("late", Keys<Limits>("x.L"));
    static_cast<void>(late.Get(*config));
  };
  EXPECT_EXIT(read_late(), ::testing::ExitedWithCode(2),
              "panic: config settings \"late\" declared after this configuration was loaded");
  // Read before any load of node::Main's.
  EXPECT_EXIT(static_cast<void>(storage.Get()), ::testing::ExitedWithCode(2),
              "panic: config settings \"storage\" read before the configuration was loaded");
}

}  // namespace
}  // namespace node::config
