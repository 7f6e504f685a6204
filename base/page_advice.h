// Advice to the kernel about the pages of large buffers that are written once, from
// start to end.
#pragma once

#include <cstddef>

namespace node::base {

// The size from which a buffer is worth backing by huge pages: below it, the one
// partly used huge page at a buffer's end costs more zeroing than the page faults it
// saves.
inline constexpr std::size_t kHugePagesFrom = std::size_t{8} << 20;

// Asks the kernel to back the 2 MiB-aligned parts of the `size` bytes at `data` with
// transparent huge pages, so that filling them takes one page fault per 2 MiB rather
// than one per 4 KiB. Only advice: call it before the bytes are first written; pages
// not yet touched still cost nothing, and where transparent huge pages are off, or
// the kernel has none to give, nothing changes. Thread-safe; never fails.
void AdviseHugePages(void* data, std::size_t size);

// Makes the whole pages among the `size` bytes at `data` present and writable at
// once, in one call, rather than one page fault each as they are first written: for
// a buffer that is about to be written whole. Only an optimisation: where the system
// can't, the pages fault in as usual. Thread-safe; never fails.
void PopulateForWrite(void* data, std::size_t size);

}  // namespace node::base
