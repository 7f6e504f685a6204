// Advice to the kernel about the pages of large buffers that are written once, from
// start to end.
#pragma once

#include <cstddef>

namespace node::base {

// Makes the whole pages among the `size` bytes at `data` present and writable at
// once, in one call, rather than one page fault each as they are first written: for
// a buffer that is about to be written whole. Only an optimisation: where the system
// can't, the pages fault in as usual. Thread-safe; never fails.
void PopulateForWrite(void* data, std::size_t size);

}  // namespace node::base
