#include "text/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace nolvi::text {

void advise_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Only whole huge pages inside the buffer can be given as such.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last <= first) return;
  // Advice the system can't take changes nothing: the faults stay small.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace nolvi::text
