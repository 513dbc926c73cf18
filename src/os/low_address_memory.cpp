#include "os/low_address_memory.h"

#include <sys/mman.h>

namespace ironfern {

bool reserve_address_range(std::uint64_t address, std::uint64_t size)
{
    if (address == 0 || size == 0)
        return false;
    void *wanted = reinterpret_cast<void *>(address);
    // MAP_FIXED_NOREPLACE fails on overlap instead of replacing what is there. Kernels before 4.17 ignore the flag
    // and treat the address as a hint, so a result anywhere else is undone and counted as a refusal.
    void *got = mmap(wanted, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED)
        return false;
    if (got != wanted) {
        munmap(got, size);
        return false;
    }
    return true;
}

bool commit_address_range(std::uint64_t address, std::uint64_t size)
{
    return mprotect(reinterpret_cast<void *>(address), size, PROT_READ | PROT_WRITE) == 0;
}

void decommit_address_range(std::uint64_t address, std::uint64_t size)
{
    void *p = reinterpret_cast<void *>(address);
    madvise(p, size, MADV_DONTNEED);
    mprotect(p, size, PROT_NONE);
}

void release_address_range(std::uint64_t address, std::uint64_t size)
{
    munmap(reinterpret_cast<void *>(address), size);
}

} // namespace ironfern
