#include "foundation/page_allocator.h"

#include "platform/os/virtual_memory.h"

namespace ironfern {

PageAllocator::PageAllocator(const char *name, i32 locked) : Allocator(name), m_lock(locked)
{
    u32 page = system_page_size();
    m_page_unit = page > VIRTUAL_MEMORY_GRANULARITY ? page : VIRTUAL_MEMORY_GRANULARITY;
}

MemoryBlock PageAllocator::allocate(u64 size, u32 alignment)
{
    u64 unit = m_page_unit;
    if (size == 0 || size > ~u64(0) - unit)
        return {};
    // The smallest multiple of the unit that holds size.
    u64 rounded = size + unit - ((size + unit - 1) % unit) - 1;
    // Every block starts on a unit boundary already; only a stronger power-of-two alignment changes the placement.
    u64 placement = unit;
    if (alignment > unit && (alignment & (alignment - 1)) == 0)
        placement = alignment;
    ScopedAllocatorLock guard(m_lock);
    void *block = map_pages(rounded, placement);
    if (!block)
        return {};
    u64 usable = mapped_size(block);
    m_bytes_in_use.fetch_add(usable, std::memory_order_relaxed);
    return {block, usable};
}

u64 PageAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    ScopedAllocatorLock guard(m_lock);
    u64 freed = unmap_pages(pointer);
    m_bytes_in_use.fetch_sub(freed, std::memory_order_relaxed);
    return freed;
}

u64 PageAllocator::allocated_size(void *pointer)
{
    if (!pointer)
        return 0;
    ScopedAllocatorLock guard(m_lock);
    return mapped_size(pointer);
}

} // namespace ironfern
