// The counting allocator that holds a unit resource's physics data blocks: while it holds nothing, an allocation's
// alignment is raised to at least the first-block alignment (the whole data block is its first block, and physics
// reads it 128-byte aligned); it adds every allocation's size to its total and subtracts what it frees. Owned by
// the UnitResource over the resource's allocator; used by whoever uses the resource (one thread at a time).
// Failure is the backing's.
#pragma once

#include "foundation/allocator.h"

namespace ironfern {

class PhysicsDataAllocator : public Allocator {
public:
    PhysicsDataAllocator(Allocator &backing, u32 first_alignment = 128)
        : Allocator("physics_data"), m_backing(&backing), m_first_alignment(first_alignment)
    {
    }

    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override { return m_backing->allocated_size(pointer); }
    u64 total_allocated() override { return m_total; }
    void collect_backing(Array<Allocator *> &out_backing) override;

private:
    Allocator *m_backing;
    u32 m_first_alignment;
    u64 m_total = 0;
    u32 m_live = 0;
};

} // namespace ironfern
