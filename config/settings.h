// Settings of a node of one's own: sections and keys that a node built on the
// libraries adds to the configuration file, bound to members of its own structs and
// decoded by the same rules, from the same single read, as the node's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <node/config/text_list.h>

namespace node::config {

class Config;

namespace detail {

// What a key's value becomes.
enum class Kind : std::uint8_t {
  kText,         // std::string
  kTextList,     // TextList
  kTextVector,   // std::vector<std::string>
  kInt,          // std::int64_t
  kUint,         // std::uint64_t
  kBool,         // bool
  kFloat,        // double
  kDuration,     // std::chrono::nanoseconds
  kSection,      // a struct with a key table of its own
  kSectionList,  // a std::vector of such structs
};

template <class M>
constexpr bool kIsValue =
    std::is_same_v<M, std::string> || std::is_same_v<M, TextList> ||
    std::is_same_v<M, std::vector<std::string>> || std::is_same_v<M, std::int64_t> ||
    std::is_same_v<M, std::uint64_t> || std::is_same_v<M, bool> || std::is_same_v<M, double> ||
    std::is_same_v<M, std::chrono::nanoseconds>;

template <class M>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<M, std::string>) return Kind::kText;
  if constexpr (std::is_same_v<M, TextList>) return Kind::kTextList;
  if constexpr (std::is_same_v<M, std::vector<std::string>>) return Kind::kTextVector;
  if constexpr (std::is_same_v<M, std::int64_t>) return Kind::kInt;
  if constexpr (std::is_same_v<M, std::uint64_t>) return Kind::kUint;
  if constexpr (std::is_same_v<M, bool>) return Kind::kBool;
  if constexpr (std::is_same_v<M, double>) return Kind::kFloat;
  return Kind::kDuration;
}

struct Table;
// The member a key fills, reached from the object of its section.
using Member = std::function<void*(void* object)>;
// A list of sections: a new element at its end, its size, an element.
struct ListOps {
  void* (*append)(void* list);
  void (*clear)(void* list);
  std::size_t (*size)(const void* list);
  void* (*at)(void* list, std::size_t index);
};

std::shared_ptr<Table> NewTable(std::string_view type_name);
// Adds a key to `table`; a key declared twice, empty, or "<<" panics, naming it.
void AddKey(Table& table, std::string_view key, Kind kind, bool secret, Member member);
// Adds a nested section (`ops` null) or a list of sections; `keys` is copied as it
// stands.
void AddSection(Table& table, std::string_view key, Member member, const Table& keys,
                const ListOps* ops);
// Registers a declaration: a section of the file's root (`extends` false) or keys
// added to the node's section `key`. Checked against the node's sections and every
// declaration before it; a clash panics, naming it. Returns its number.
std::size_t Declare(std::string_view key, bool extends, const Table& keys,
                    std::shared_ptr<void> (*make)());
// The value of declaration `index` in `config`; panics when the record was loaded
// before the declaration was made.
const void* Value(const Config& config, std::size_t index);
// The record node::Main loaded; panics, naming `key`, before it has been loaded.
const Config& Loaded(std::string_view key);

template <class U>
constexpr ListOps kListOps = {
    [](void* list) -> void* { return &static_cast<std::vector<U>*>(list)->emplace_back(); },
    [](void* list) { static_cast<std::vector<U>*>(list)->clear(); },
    [](const void* list) { return static_cast<const std::vector<U>*>(list)->size(); },
    [](void* list, std::size_t i) -> void* { return &(*static_cast<std::vector<U>*>(list))[i]; },
};

}  // namespace detail

// The keys of a section whose values fill the members of a struct T: which key fills
// which member, and what kind of value it takes, from the member's type:
//
//   std::string                  a text, exactly as YAML delivers it
//   TextList                     a list of texts in file order, nulls dropped, held
//                                compactly (config/text_list.h)
//   std::vector<std::string>     the same list as one string object per text
//   std::int64_t, std::uint64_t  an integer as YAML reads one: decimal, 0o17, 0x1f
//   bool                         true/True/TRUE, false/False/FALSE
//   double                       a float or an integer as YAML reads one, .inf, .nan
//   std::chrono::nanoseconds     a duration: "30s", "1m30s", "1.5h", "300ms"
//   a struct with its own Keys   a nested section (Section)
//   std::vector of such structs  a list of sections (Sections)
//
// A key missing from the file, or null there, leaves its member as T's default
// initialisation left it. Everything else follows the node's own keys: exact,
// case-sensitive keys, unknown keys ignored, duplicates and values of the wrong shape
// collected as "line N: cannot unmarshal ..." messages naming the member's type
// ("string", "[]string", "int64", "uint64", "bool", "float64", "duration", the
// section's type name, "[]" before it for a list), a value outside the member's range
// a type error too.
//
// `type_name` is the section's name in those messages; write it as the node writes
// its own, package and type: "storage.Settings".
//
// A key marked Secret is kept out of every message and every dump, as the node keeps
// its swarm key: its text, what its value holds, and the anchors and aliases that
// reach it.
//
// A key given twice, an empty key and "<<" are programming errors (Panic, naming
// the key). Keys are copied: the builder may be a temporary.
template <class T>
class Keys {
 public:
  explicit Keys(std::string_view type_name) : table_(detail::NewTable(type_name)) {}

  template <class M>
  Keys& Key(std::string_view key, M T::*member) {
    return Add(key, member, false);
  }
  template <class M>
  Keys& Secret(std::string_view key, M T::*member) {
    return Add(key, member, true);
  }
  // A nested section, its keys as `keys` holds them now.
  template <class U>
  Keys& Section(std::string_view key, U T::*member, const Keys<U>& keys) {
    detail::AddSection(*table_, key, Bind(member), *keys.table(), nullptr);
    return *this;
  }
  // A list of sections, each decoded by `keys`.
  template <class U>
  Keys& Sections(std::string_view key, std::vector<U> T::*member, const Keys<U>& keys) {
    detail::AddSection(*table_, key, Bind(member), *keys.table(), &detail::kListOps<U>);
    return *this;
  }

  const std::shared_ptr<detail::Table>& table() const { return table_; }

 private:
  template <class M>
  static detail::Member Bind(M T::*member) {
    return [member](void* object) -> void* { return &(static_cast<T*>(object)->*member); };
  }
  template <class M>
  Keys& Add(std::string_view key, M T::*member, bool secret) {
    static_assert(detail::kIsValue<M>,
                  "a key fills a std::string, TextList, std::vector<std::string>, std::int64_t, "
                  "std::uint64_t, bool, double or std::chrono::nanoseconds; use Section or "
                  "Sections for a struct or a list of them");
    detail::AddKey(*table_, key, detail::KindOf<M>(), secret, Bind(member));
    return *this;
  }

  std::shared_ptr<detail::Table> table_;
};

// Names one of the node's own sections ("velomar", "grpcServer") to which Settings
// adds keys.
struct InSection {
  std::string_view key;
};

// A declaration of settings: a section of one's own at the file's root, or keys added
// to one of the node's sections, with the values a load decoded for it.
//
//   struct Storage { std::string Path; std::uint64_t MaxBytes = 1 << 30; std::string Token; };
//   const node::config::Settings<Storage> storage(
//       "storage", node::config::Keys<Storage>("storage.Settings")
//                      .Key("path", &Storage::Path)
//                      .Key("maxBytes", &Storage::MaxBytes)
//                      .Secret("token", &Storage::Token));
//   ... in a component's Init:  const Storage& s = storage.Get();
//
// Declare settings before node::Main (or NewFromFile) runs: at namespace scope, or in
// main before the call. A root key or an added key that clashes with one of the
// node's or with an earlier declaration, and InSection naming a section the node
// doesn't have, are programming errors (Panic, naming it), met when the declaration
// is made. A declaration is never removed; keep the object for the process.
//
// Each load makes a T of T's default initialisation and decodes into it; a load that
// fails hands no values out. The "config" entry's dump shows a root section after the
// node's own, and added keys after the node's keys in their section, secrets masked.
template <class T>
class Settings {
 public:
  Settings(std::string_view key, const Keys<T>& keys)
      : key_(key), index_(detail::Declare(key, false, *keys.table(), &Make)) {}
  Settings(InSection section, const Keys<T>& keys)
      : key_(section.key), index_(detail::Declare(section.key, true, *keys.table(), &Make)) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The values node::Main loaded: readable from a component's Init on, from any
  // thread, never changed afterwards. Before Main has loaded the configuration, a
  // programming error (Panic).
  const T& Get() const { return Get(detail::Loaded(key_)); }
  // The values `config` was loaded with (NewFromFile, NewFromText).
  const T& Get(const Config& config) const {
    return *static_cast<const T*>(detail::Value(config, index_));
  }

 private:
  static std::shared_ptr<void> Make() { return std::make_shared<T>(); }

  std::string key_;
  std::size_t index_;
};

}  // namespace node::config
