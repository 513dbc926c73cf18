/*
 * Finds the pool on first need and opens and closes the scope in it; an m_key other than -1
 * implies m_pool is set.
 */
#include "foundation/scratch_allocator.h"

#include "foundation/temp_memory_pool.h"

namespace ironfern {

TempMemoryPool *ScratchAllocator::memory_pool()
{
    if (!m_pool)
        m_pool = get_thread_temp_memory_pool();
    return m_pool;
}

MemoryBlock ScratchAllocator::open_scope_and_allocate(u64 size, u32 alignment)
{
    TempMemoryPool *pool = memory_pool();
    if (!pool)
        return {};
    m_key = i32(pool->open_scope());
    void *p = m_pool->allocate(u32(m_key), size, alignment);
    // The key stays set even when the block is refused, so the next allocate reuses this scope and
    // close_scope still releases it.
    if (!p)
        return {};
    return {p, 0};
}

void ScratchAllocator::collect_backing(Array<Allocator *> &out_backing)
{
    if (m_pool)
        out_backing.push_back(&m_pool->backing());
}

void ScratchAllocator::close_scope()
{
    if (m_key == -1)
        return;
    m_pool->release_scope(u32(m_key));
    m_key = -1;
}

} // namespace ironfern
