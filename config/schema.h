// The shape of the configuration as tables: for each section, the keys it has, what
// kind of value each one takes and which member it fills, which of them are secret,
// and the type names that decoding messages show. The node's own sections are
// tables like any a consumer declares (config/settings.h); a load composes them with
// the declarations made so far into one Schema. The decoder and the dump walk the
// Schema and know no key by name.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <node/config/config.h>
#include <node/config/settings.h>

namespace node::config {

using detail::Kind;

// The type names of the value kinds in messages.
std::string_view TypeName(Kind kind);

namespace detail {

// One key of a section: how its value is decoded, where it goes, whether it is
// secret. (Not a log field: those are logger::Field.)
struct KeyRule {
  std::string key;  // matched byte for byte against the key's resolved text
  Kind kind;
  // The value's text never reaches a message or the log: type errors leave it out,
  // and so do messages about anything inside it; the dump shows the mask.
  bool secret = false;
  Member member;                            // from the section's object to the member
  std::shared_ptr<const Table> table = {};  // kSection, kSectionList: the keys
  const ListOps* list = nullptr;            // kSectionList
  std::string list_type_name = {};          // kSectionList: "[]" and the element's type
};

struct Table {
  std::string type_name;
  std::vector<KeyRule> fields;

  const KeyRule* Find(std::string_view key) const;
};

}  // namespace detail

using detail::KeyRule;
using detail::Table;

// A field as one load decodes it: where its object is.
struct Bound {
  const KeyRule* field;
  // The object the field's member is reached from: kSectionObject for the object of
  // the section being decoded; otherwise a declaration's value (an added key, or a
  // root section of one's own).
  static constexpr std::size_t kSectionObject = static_cast<std::size_t>(-1);
  std::size_t value = kSectionObject;
};

// The node's tables composed with the declarations [0, Values().size()): the keys
// each table has in one load, and the objects of the declarations.
class Schema {
 public:
  // The node's own tables with every declaration made so far, with a new value of
  // each declaration.
  static Schema ForLoad();
  // The node's own tables with the declarations whose values `values` holds.
  explicit Schema(std::vector<std::shared_ptr<void>> values);

  const Table& Root() const;
  // The keys added to `table` by declarations, in declaration order.
  std::span<const Bound> Added(const Table& table) const;
  void* Value(std::size_t index) const { return values_[index].get(); }
  std::vector<std::shared_ptr<void>>& values() { return values_; }

  // The number of fields of `table` in this load, and the i-th of them: its own
  // first, then the added ones.
  std::size_t Count(const Table& table) const { return table.fields.size() + Added(table).size(); }
  // The i-th field of `table` and the object its member is reached from, given the
  // section's own object.
  const KeyRule& At(const Table& table, std::size_t i, void* object, void** field_object) const;
  // The index of the field with key `key`, or npos.
  std::size_t Find(const Table& table, std::string_view key) const;

  // Whether `key` is the key of a secret field in any table of the load.
  bool IsSecretKey(std::string_view key) const;

 private:
  std::vector<std::shared_ptr<void>> values_;
  std::vector<std::vector<Bound>> added_;  // by node table: root, then each section
  std::vector<std::string> secret_keys_;
};

// The node's own tables.
const Table& RecordTable();

namespace detail {
// Makes `config` the record Settings::Get reads: node::Main's, once loaded.
void SetLoaded(const Config& config);
}  // namespace detail

}  // namespace node::config
