/*
 * Keeps the panic call out of line, so text_list.h needs no panic header.
 */
#include <node/config/text_list.h>

#include <string>

#include <node/base/panic.h>

namespace node::config::detail {

void PanicEmptyTextList(const char* what) {
  base::Panic(std::string("TextList::") + what + "() on an empty list");
}

}  // namespace node::config::detail
