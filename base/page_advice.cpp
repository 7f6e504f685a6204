/*
 * Asks the kernel, where the build knows the request, to map a buffer's pages ahead of writing.
 */
#include <node/base/page_advice.h>

#include <sys/mman.h>

#include <cstdint>

namespace node::base {

void PopulateForWrite(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Start 100 and size 9000 give 4096 to 8192.
  const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (start + size) & ~(kPage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace node::base
