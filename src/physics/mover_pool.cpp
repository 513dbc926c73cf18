/*
 * Hands out mover storage by reusing the most recently released record first, and takes a new slot
 * of the newest block only when the free list is empty. Release keeps the record constructed but
 * clears its tag and id, which is what later lookups by address or handle test. The active list is
 * kept separately, so creating or destroying a mover does not touch it.
 */
#include "physics/mover_pool.h"

#include "foundation/allocator.h"

#include <new>

namespace ironfern {

MoverPool::MoverPool(Allocator &allocator) : m_allocator(&allocator), m_blocks(allocator), m_active(allocator) {}

MoverPool::~MoverPool()
{
    for (u32 b = 0; b < m_blocks.size(); ++b) {
        // Every record up to the newest block's used count was constructed; released ones hold no storage.
        const u32 constructed = b + 1 == m_blocks.size() ? m_used_in_newest : BLOCK_RECORDS;
        for (u32 i = 0; i < constructed; ++i)
            m_blocks[b][i].~Mover();
        m_allocator->deallocate(m_blocks[b]);
    }
}

Mover *MoverPool::create(SimulatedPhysicsWorld &world, const MoverDescription &description, const Vector3 &position,
                         Unit *unit)
{
    Mover *record = m_free;
    if (record) {
        // The link must be read before the destructor ends the record's life.
        m_free = record->next_free;
        // A released record holds no storage, so it is built again in place.
        record->~Mover();
    } else {
        // The count starts at BLOCK_RECORDS, so the first create on an empty pool also allocates
        // here.
        if (m_used_in_newest == BLOCK_RECORDS) {
            const u64 size = u64(BLOCK_RECORDS) * sizeof(Mover);
            const MemoryBlock block = m_allocator->allocate(size, alignof(Mover));
            if (!block.pointer)
                allocation_failed(*m_allocator, size, alignof(Mover));
            m_blocks.push_back(static_cast<Mover *>(block.pointer));
            m_used_in_newest = 0;
        }
        record = &m_blocks.back()[m_used_in_newest++];
    }
    ++m_live;
    return new (record) Mover(world, description, position, unit);
}

void MoverPool::destroy(Mover *mover)
{
    // The cleared tag makes a second destroy a no-op; otherwise the record would enter the free
    // list twice.
    if (!mover || mover->tag != Mover::TAG)
        return;
    mover->unique_id = PhysicsHandle::NO_ID;
    mover->tag = 0;
    mover->release_caches();
    mover->next_free = m_free;
    m_free = mover;
    --m_live;
}

Mover *MoverPool::find_live(const void *address) const
{
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (u32 b = 0; b < m_blocks.size(); ++b) {
        const auto begin = reinterpret_cast<uintptr_t>(m_blocks[b]);
        const u32 built = b + 1 == m_blocks.size() ? m_used_in_newest : BLOCK_RECORDS;
        // The remainder test rejects addresses inside a record: begin + sizeof(Mover) + 4 leaves
        // 4.
        if (at < begin || at >= begin + u64(built) * sizeof(Mover) || (at - begin) % sizeof(Mover) != 0)
            continue;
        Mover *mover = &m_blocks[b][(at - begin) / sizeof(Mover)];
        return mover->tag == Mover::TAG ? mover : nullptr;
    }
    return nullptr;
}

bool MoverPool::is_active(const Mover *mover) const
{
    for (const Mover *m : m_active)
        if (m == mover)
            return true;
    return false;
}

void MoverPool::set_active(Mover *mover, bool active)
{
    if (!mover || is_active(mover) == active)
        return;
    if (active) {
        m_active.push_back(mover);
        return;
    }
    u32 at = 0;
    // Needs no bounds check, since the test above proved the mover is listed.
    while (m_active[at] != mover)
        ++at;
    // Removing A from A, B, C gives B, C, C, and the pop drops the duplicate.
    for (u32 i = at + 1; i < m_active.size(); ++i)
        m_active[i - 1] = m_active[i];
    m_active.pop_back();
}

} // namespace ironfern
