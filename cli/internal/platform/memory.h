// Advice to the system about the program's own memory.
#pragma once

#include <cstddef>

namespace zelk::platform {

// Asks the system to back the bytes from p on with huge pages (2 MiB on
// x86-64): one page fault per huge page instead of one per 4 KiB. A hint
// only: where the system has no such advice, or refuses it, nothing
// changes. p should be aligned to a huge page; only whole huge pages of
// the range are advised.
void AdviseHugePages(void* p, size_t bytes);

}  // namespace zelk::platform
