/*
 * Forwards to a backing allocator while counting bytes and live blocks.
 */
#include "render/physics_data_allocator.h"

#include "foundation/array.h"

namespace ironfern {

MemoryBlock PhysicsDataAllocator::allocate(u64 size, u32 alignment)
{
    // Freeing every block brings this back: the next request for 16 is raised to 128 by default.
    if (m_live == 0 && alignment < m_first_alignment)
        alignment = m_first_alignment;
    MemoryBlock block = m_backing->allocate(size, alignment);
    if (block.pointer) {
        m_total += block.size;
        ++m_live;
    }
    return block;
}

u64 PhysicsDataAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    const u64 size = m_backing->deallocate(pointer);
    // Clamped so that the unsigned total stops at 0 instead of wrapping.
    m_total -= size < m_total ? size : m_total;
    --m_live;
    return size;
}

void PhysicsDataAllocator::collect_backing(Array<Allocator *> &out_backing) { out_backing.push_back(m_backing); }

} // namespace ironfern
