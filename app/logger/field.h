// Typed log fields: a key and a text, error, integer, boolean or floating-point value.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <node/app/logger/text.h>
#include <node/base/error.h>

namespace node::logger {

// One member of an entry's field object. A field over text that outlives it (a
// literal, a variable) only views that text; a field made from a temporary
// std::string or a temporary error owns the text it was given (see Text), so a
// field may be kept and logged later. Viewing or owning, making a field allocates
// nothing; copying one that owns a long text does.
class Field {
 public:
  enum class Kind { kText, kError, kInt, kUint, kBool, kFloat };

  Kind kind() const { return kind_; }
  std::string_view key() const { return key_.view(); }
  // The text value, or the error's message for an error field; empty otherwise.
  std::string_view text() const { return text_.view(); }
  // The value of an integer, boolean or floating-point field.
  std::int64_t int_value() const { return number_.i; }
  std::uint64_t uint_value() const { return number_.u; }
  bool bool_value() const { return number_.b; }
  double float_value() const { return number_.f; }

 private:
  union Number {
    std::int64_t i;
    std::uint64_t u;
    bool b;
    double f;
  };

  // The factories below, defined here so that a field is built in place at the call.
  [[gnu::always_inline]] friend Field String(Text key, Text value) {
    return Field(Kind::kText, std::move(key), std::move(value), Number{});
  }
  [[gnu::always_inline]] friend Field Err(const base::Error& error) {
    return Field(Kind::kError, "error", error.Message(), Number{});
  }
  // A temporary error ends with the statement: the field keeps its message.
  [[gnu::always_inline]] friend Field Err(base::Error&& error) {
    return Field(Kind::kError, "error", std::move(error).Message(), Number{});
  }
  [[gnu::always_inline]] friend Field Err(const base::Error&& error) {
    return Field(Kind::kError, "error", std::move(error).Message(), Number{});
  }
  [[gnu::always_inline]] friend Field Int(Text key, std::int64_t value) {
    Number n{};
    n.i = value;
    return Field(Kind::kInt, std::move(key), std::string_view(), n);
  }
  [[gnu::always_inline]] friend Field Uint(Text key, std::uint64_t value) {
    Number n{};
    n.u = value;
    return Field(Kind::kUint, std::move(key), std::string_view(), n);
  }
  [[gnu::always_inline]] friend Field Bool(Text key, bool value) {
    Number n{};
    n.b = value;
    return Field(Kind::kBool, std::move(key), std::string_view(), n);
  }
  [[gnu::always_inline]] friend Field Float(Text key, double value) {
    Number n{};
    n.f = value;
    return Field(Kind::kFloat, std::move(key), std::string_view(), n);
  }

  Field(Kind kind, Text key, Text text, Number number)
      : kind_(kind), key_(std::move(key)), text_(std::move(text)), number_(number) {}

  Kind kind_;
  Text key_;
  Text text_;
  Number number_;
};

// A text field, written as a JSON string.
Field String(Text key, Text value);
// An error field: key "error", value the error's message, written as a JSON string.
// A temporary error's message is moved (from a const one: copied) into the field.
Field Err(const base::Error& error);
Field Err(base::Error&& error);
Field Err(const base::Error&& error);
// A signed or unsigned 64-bit integer, written as a JSON number in decimal. Only
// integers convert, each to a field that holds every value of its type: Int takes
// a signed integer or an unsigned one narrower than 64 bits, Uint an unsigned one
// (Uint("n", 5u); a signed value is an Int). A bool, a character, a floating-point
// number, an enumeration or a pointer does not compile, nor does Uint(k, -1).
Field Int(Text key, std::int64_t value);
Field Uint(Text key, std::uint64_t value);

template <class T>
concept IntFieldValue = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                        !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                        !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;
template <class T>
requires(!(IntFieldValue<T> && (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)))) Field
    Int(Text key, T value)
= delete;
template <class T>
requires(!(IntFieldValue<T> && std::is_unsigned_v<T>)) Field Uint(Text key, T value)
= delete;
// true or false. Only a bool converts: a pointer or a number does not compile.
Field Bool(Text key, bool value);
template <class T>
Field Bool(Text key, T value) = delete;
// A double, written as a JSON number in the shortest form that reads back as the
// same double (1.5, 0.1, 1e+100, -0); NaN and the infinities, which JSON has no
// number for, as the strings "NaN", "+Inf" and "-Inf".
Field Float(Text key, double value);

}  // namespace node::logger
