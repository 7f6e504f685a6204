/*
 * Asks the kernel to back a buffer with huge pages, limited to the 2 MiB blocks lying wholly
 * inside it.
 */
#include <node/base/huge_pages.h>

#include <sys/mman.h>

#include <cstdint>

namespace node::base {

void AdviseHugePages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // For 4 MiB starting at 3 MiB, begin is 4 MiB and end 6 MiB.
  const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace node::base
