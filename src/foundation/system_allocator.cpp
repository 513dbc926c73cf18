#include "foundation/system_allocator.h"

#include <cstdlib>
#include <malloc.h>

namespace ironfern {

SystemAllocator::SystemAllocator(const char *name) : Allocator(name) {}

MemoryBlock SystemAllocator::allocate(u64 size, u32 alignment)
{
    void *block = nullptr;
    // malloc places blocks on 16-byte boundaries; a caller asking for more would otherwise get a block that merely
    // looks right until the data is used with aligned loads.
    if (alignment > 16 && (alignment & (alignment - 1)) == 0) {
        if (posix_memalign(&block, alignment, size) != 0)
            block = nullptr;
    } else {
        block = std::malloc(size);
    }
    if (!block)
        return {};
    u64 usable = malloc_usable_size(block);
    m_bytes_in_use.fetch_add(usable, std::memory_order_relaxed);
    return {block, usable};
}

u64 SystemAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    u64 freed = malloc_usable_size(pointer);
    m_bytes_in_use.fetch_sub(freed, std::memory_order_relaxed);
    std::free(pointer);
    return freed;
}

u64 SystemAllocator::allocated_size(void *pointer) { return pointer ? malloc_usable_size(pointer) : 0; }

} // namespace ironfern
