#include <node/base/errno_text.h>

#include <string.h>

namespace node::base {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: returns the text, in `buf` or static; safe beside other threads.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace node::base
