/*
 * Rounds the range inward to whole pages for one madvise call; built without MADV_POPULATE_WRITE,
 * it does nothing.
 */
#include "os/page_prefault.h"

#include <sys/mman.h>
#include <unistd.h>

namespace ironfern {

void prefault_for_writing(void *address, std::uint64_t size)
{
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (uintptr_t(address) + page - 1) & ~(page - 1);
    const uintptr_t to = (uintptr_t(address) + size) & ~(page - 1);
    // With 4096-byte pages, address 4100 and size 5000 make both bounds 8192: no whole page, so no
    // call.
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)address;
    (void)size;
#endif
}

} // namespace ironfern
