#pragma once

#include <string_view>

#include <node/base/error.h>

namespace node::logger {

// A typed log field: a key and a text value, or an error. A field only refers to
// its key and value, so it is meant to be built in the logging call that takes it.
class Field {
 public:
  enum class Kind { kText, kError };

  Kind kind() const { return kind_; }
  std::string_view key() const { return key_; }
  // The text value, or the error's message for an error field.
  std::string_view value() const { return value_; }

 private:
  friend Field String(std::string_view key, std::string_view value);
  friend Field Err(const base::Error& error);
  Field(Kind kind, std::string_view key, std::string_view value)
      : kind_(kind), key_(key), value_(value) {}

  Kind kind_;
  std::string_view key_;
  std::string_view value_;
};

// A text field.
Field String(std::string_view key, std::string_view value);
// An error field: key "error", value the error's message.
Field Err(const base::Error& error);

}  // namespace node::logger
