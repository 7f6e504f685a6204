// The system's error descriptions as the node's messages show them.
#pragma once

#include <string>

namespace node::base {

// The system's description of `err` with a lower-case first letter, as error texts
// show it: "no such file or directory", "broken pipe".
std::string ErrnoText(int err);

}  // namespace node::base
