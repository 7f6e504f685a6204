// The text of a log message, field key or field value, as a logging call receives it.
#pragma once

#include <concepts>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <node/base/build_mode.h>

namespace node::logger {

// Either a view of text that outlives this object, or a temporary std::string moved
// in and owned. Made implicitly from anything that converts to std::string_view:
// an rvalue std::string (a function's result, a concatenation, std::move of a
// variable) is owned, so a field or message kept past the statement that made it
// never refers to a destroyed string; everything else (literals, std::string
// variables, string views, C strings) is viewed and must outlive this object; the
// literal nullptr does not compile. Neither form
// allocates: owning moves the string. A const rvalue std::string (the result of a
// function returning `const std::string`) can't be moved from: it is copied, which
// allocates when the text is longer than the string's own small buffer.
class Text {
 public:
  Text(std::string&& owned) noexcept : owns_(true) { new (&owned_) std::string(std::move(owned)); }
  Text(const std::string&& owned) : owns_(true) { new (&owned_) std::string(owned); }
  template <class T>
  requires(std::convertible_to<const T&, std::string_view> && !std::is_same_v<T, std::string> &&
           !std::is_convertible_v<const T&, const char*>) Text(const T& viewed)
      : view_(viewed) {}
  // A C string; a null pointer (getenv of an unset variable, say) is the empty text.
  Text(const char* viewed) noexcept
      : view_(viewed ? std::string_view(viewed) : std::string_view()) {}
  Text(std::nullptr_t) = delete;
  Text(const std::string& viewed) noexcept : view_(viewed) {}

  Text(const Text& other) : owns_(other.owns_) {
    if (owns_) {
      new (&owned_) std::string(other.owned_);
    } else {
      view_ = other.view_;
    }
  }
  Text(Text&& other) noexcept : owns_(other.owns_) {
    if (owns_) {
      new (&owned_) std::string(std::move(other.owned_));
    } else {
      view_ = other.view_;
    }
  }
  Text& operator=(const Text& other) {
    if (this != &other) {
      Text copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      this->~Text();
      new (this) Text(std::move(other));
    }
    return *this;
  }
  ~Text() {
    if (owns_) owned_.~basic_string();
  }

  std::string_view view() const { return owns_ ? std::string_view(owned_) : view_; }

 private:
  // A viewed text holds only its view: no string is made or destroyed for it.
  union {
    std::string_view view_;
    std::string owned_;
  };
  bool owns_ = false;
};

}  // namespace node::logger
