/*
 * On Linux, passes a huge-page hint for a memory range to madvise; on other systems, does nothing.
 */
#include "cli/internal/platform/memory.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zelk::platform {

void AdviseHugePages([[maybe_unused]] void* p, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The mask rounds the length down to whole 2 MiB pages, so 5 MiB is advised as 4 MiB.
  constexpr size_t kHugePage = size_t{1} << 21;
  ::madvise(p, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
}

}  // namespace zelk::platform
