#include "foundation/locked_allocator.h"

#include "foundation/array.h"

namespace ironfern {

LockedAllocator::LockedAllocator(const char *name, Allocator &backing, u32 minimum_alignment, i32 locked)
    : Allocator(name), m_backing(&backing), m_minimum_alignment(minimum_alignment), m_lock(locked)
{
}

MemoryBlock LockedAllocator::allocate(u64 size, u32 alignment)
{
    if (size == 0)
        return {};
    ScopedAllocatorLock guard(m_lock);
    MemoryBlock block = m_backing->allocate(size, alignment > m_minimum_alignment ? alignment : m_minimum_alignment);
    m_bytes_in_use.fetch_add(block.size, std::memory_order_relaxed);
    return block;
}

u64 LockedAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    ScopedAllocatorLock guard(m_lock);
    u64 freed = m_backing->deallocate(pointer);
    m_bytes_in_use.fetch_sub(freed, std::memory_order_relaxed);
    return freed;
}

u64 LockedAllocator::allocated_size(void *pointer)
{
    // Under the lock too: the point of this layer is that an unlocked backing sees one thread at a time, and a size
    // query may read the very state (owner tables, page headers) that a concurrent allocation is changing.
    ScopedAllocatorLock guard(m_lock);
    return m_backing->allocated_size(pointer);
}

void LockedAllocator::collect_backing(Array<Allocator *> &out_backing) { out_backing.push_back(m_backing); }

} // namespace ironfern
