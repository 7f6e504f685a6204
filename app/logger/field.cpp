#include <node/app/logger/field.h>

namespace node::logger {

Field String(std::string_view key, std::string_view value) {
  return Field(Field::Kind::kText, key, value);
}

Field Err(const base::Error& error) { return Field(Field::Kind::kError, "error", error.Message()); }

}  // namespace node::logger
