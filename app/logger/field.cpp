/*
 * Builds each field from a kind, a key and either a text or one member of the number union; the
 * kind tells a reader which accessor holds the value.
 */
#include <node/app/logger/field.h>

#include <string>
#include <utility>

namespace node::logger {
Field String(Text key, Text value) {
  return Field(Field::Kind::kText, std::move(key), std::move(value), {});
}

Field Err(const base::Error& error) {
  return Field(Field::Kind::kError, "error", error.Message(), {});
}

// A temporary error ends with the statement: the field keeps a copy of its message.
Field Err(base::Error&& error) {
  // `error` is a named variable here even though it refers to a temporary, so the explicit
  // std::string makes the temporary text that the field then owns.
  return Field(Field::Kind::kError, "error", std::string(error.Message()), {});
}

Field Int(Text key, std::int64_t value) {
  // Zeroed first, then set through the member that int_value reads.
  Field::Number n{};
  n.i = value;
  return Field(Field::Kind::kInt, std::move(key), std::string_view(), n);
}

Field Uint(Text key, std::uint64_t value) {
  Field::Number n{};
  n.u = value;
  return Field(Field::Kind::kUint, std::move(key), std::string_view(), n);
}

Field Bool(Text key, bool value) {
  Field::Number n{};
  n.b = value;
  return Field(Field::Kind::kBool, std::move(key), std::string_view(), n);
}

Field Float(Text key, double value) {
  Field::Number n{};
  n.f = value;
  return Field(Field::Kind::kFloat, std::move(key), std::string_view(), n);
}

}  // namespace node::logger
