/*
 * Builds and prints Error values: formatted from arguments, or joined from several failures.
 */
#include <node/base/error.h>

#include <cstdarg>
#include <cstdio>
#include <ostream>

namespace node::base {

void PrintTo(const Error& error, std::ostream* os) {
  if (error) {
    *os << "failure: " << error.Message();
  } else {
    *os << "success";
  }
}

Error Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its argument list, so the writing pass needs its own.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return Error(std::move(text));
}

Error Join(std::span<const Error> errors) {
  // Tracked apart from `text`, since a first failure with an empty message must still count and
  // get its separator.
  bool any = false;
  std::string text;
  for (const Error& e : errors) {
    if (!e) continue;
    if (any) text += '\n';
    text += e.Message();
    any = true;
  }
  return any ? Error(std::move(text)) : Error();
}

}  // namespace node::base
