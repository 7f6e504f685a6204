#pragma once

// The shape of the configuration record as tables: for each section, the keys it
// has, what kind of value each one takes, which of them are secret, and the type
// names that decoding messages show. The decoder walks these tables and knows no
// key by name, so adding a key is a member in config.h and a row in schema.cpp.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <node/config/config.h>

namespace node::config {

// What a key's value becomes.
enum class FieldKind : std::uint8_t {
  kText,      // one text
  kTextList,  // a list of texts in file order
  kSection,   // a nested section, decoded by its own table
};

// The type names of texts and lists of texts in messages.
inline constexpr std::string_view kTextTypeName = "string";
inline constexpr std::string_view kTextListTypeName = "[]string";

struct Section;

// One key of a section. Members are reached from the whole record, so that a row
// needs no pointer to its section's object.
struct Field {
  std::string_view key;  // matched byte for byte against the key's resolved text
  FieldKind kind;
  // The value's text never reaches a message or the log: type errors leave it out,
  // and so do messages about anything inside it.
  bool secret = false;
  const Section* section = nullptr;                      // kSection: its table
  std::string& (*text)(Config&) = nullptr;               // kText: the member
  std::vector<std::string>& (*list)(Config&) = nullptr;  // kTextList: the member
};

// One section of the record: its type name in messages and its keys.
struct Section {
  std::string_view type_name;
  std::span<const Field> fields;

  // The field whose key is `key`, or null.
  const Field* Find(std::string_view key) const;
  // The position of `field` in `fields`.
  std::size_t IndexOf(const Field& field) const {
    return static_cast<std::size_t>(&field - fields.data());
  }
};

// The record's own table: the root mapping of the file.
const Section& RecordSection();

// Whether `key` is the key of a secret field in any section.
bool IsSecretKey(std::string_view key);

}  // namespace node::config
