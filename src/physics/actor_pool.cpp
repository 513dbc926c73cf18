/*
 * Hands out actor records from fixed blocks, taking the most recently freed record first and
 * otherwise the next unused one of the newest block. The tag separates live records from the rest
 * for lookup, iteration and teardown, so it must be right even in records not yet handed out.
 */
#include "physics/actor_pool.h"

#include "foundation/allocator.h"
#include "physics/shape_info.h"

namespace ironfern {

ActorPool::ActorPool(Allocator &allocator) : m_allocator(&allocator), m_blocks(allocator) {}

ActorPool::~ActorPool()
{
    // Freeing live records first releases their shape information; the free list may then reach
    // into a returned block, but free only stores that link and does not follow it.
    for (Actor *block : m_blocks) {
        for (u32 i = 0; i < BLOCK_RECORDS; ++i)
            if (block[i].tag == Actor::TAG)
                free(&block[i]);
        m_allocator->deallocate(block);
    }
}

Actor *ActorPool::allocate()
{
    change_actor_serial();
    Actor *record = m_free;
    if (record) {
        m_free = record->next_free;
    } else {
        if (m_used_in_newest == BLOCK_RECORDS) {
            const MemoryBlock block = m_allocator->allocate(u64(BLOCK_RECORDS) * sizeof(Actor), alignof(Actor));
            if (!block.pointer)
                allocation_failed(*m_allocator, u64(BLOCK_RECORDS) * sizeof(Actor), alignof(Actor));
            auto *records = static_cast<Actor *>(block.pointer);
            // Unused records must never read as live when the pool goes.
            for (u32 i = 0; i < BLOCK_RECORDS; ++i)
                new (&records[i]) Actor{.tag = 0};
            m_blocks.push_back(records);
            m_used_in_newest = 0;
        }
        record = &m_blocks.back()[m_used_in_newest++];
    }
    ++m_live;
    // Resets every field, including the link, which is why next_free is read earlier.
    return new (record) Actor{};
}

Actor *ActorPool::find_live(const void *address) const
{
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (Actor *block : m_blocks) {
        const auto begin = reinterpret_cast<uintptr_t>(block);
        // The remainder test rejects addresses inside a record, before any tag is read.
        if (at < begin || at >= begin + u64(BLOCK_RECORDS) * sizeof(Actor) || (at - begin) % sizeof(Actor) != 0)
            continue;
        Actor *actor = &block[(at - begin) / sizeof(Actor)];
        return actor->tag == Actor::TAG ? actor : nullptr;
    }
    return nullptr;
}

void ActorPool::free(Actor *actor)
{
    change_actor_serial();
    m_allocator->make_delete(actor->shape_info);
    actor->shape_info = nullptr;
    actor->unique_id = PhysicsHandle::NO_ID;
    actor->tag = 0;
    actor->next_free = m_free;
    m_free = actor;
    --m_live;
}

} // namespace ironfern
