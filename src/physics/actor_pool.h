// The records of a physics world's actors: blocks of 1024 records from the world's allocator, a free list and the
// counter their handle ids come from. Records stay where they are until the pool goes, so an Actor pointer held
// elsewhere stays a valid address; whether it is still the same actor is what the handle's id tells. Destroying
// the pool releases the records that are still live. Main thread.
#pragma once

#include "foundation/array.h"
#include "physics/actor.h"

#include <atomic>

namespace ironfern {

namespace actor_pool_detail {
inline std::atomic<u64> g_actor_serial{1};
} // namespace actor_pool_detail

// A number that changes whenever any physics world of the process takes or frees an actor record or turns a body
// kinematic or back. A list of actors with their kinds (a unit's dynamic bodies, say) taken while it had one value
// still holds, pointer for pointer, while it keeps that value. Never 0. Atomic, as every world of the process shares
// it.
inline u64 actor_serial()
{
    return actor_pool_detail::g_actor_serial.load(std::memory_order_relaxed);
}
inline void change_actor_serial()
{
    actor_pool_detail::g_actor_serial.fetch_add(1, std::memory_order_relaxed);
}

class ActorPool {
public:
    static constexpr u32 BLOCK_RECORDS = 1024;

    explicit ActorPool(Allocator &allocator);
    ~ActorPool();
    ActorPool(const ActorPool &) = delete;
    ActorPool &operator=(const ActorPool &) = delete;

    // A fresh record counted live; the pool aborts like every engine allocation when memory runs out.
    Actor *allocate();
    // Destroys the record's shape information, resets its id and tag and links it into the free list.
    void free(Actor *actor);

    // A null actor gives the null handle.
    PhysicsHandle handle(Actor *actor) { return actor ? m_ids.take(actor, actor->unique_id) : PhysicsHandle{}; }
    Actor *resolve(const PhysicsHandle &handle) const
    {
        auto *actor = static_cast<Actor *>(handle.object);
        return actor && actor->unique_id == handle.id ? actor : nullptr;
    }
    u32 live() const { return m_live; }
    // The live record at that address: a pointer kept by value elsewhere (a flow slot) may name a record freed
    // since, or no record of this pool at all; only a live record of the pool is answered, else null. Nothing at
    // the address is read unless it is a record of the pool.
    Actor *find_live(const void *address) const;
    // Calls f(Actor &) for every live record; f may free the record it is given.
    template <class F> void for_each_live(F &&f)
    {
        for (Actor *block : m_blocks)
            for (u32 i = 0; i < BLOCK_RECORDS; ++i)
                if (block[i].tag == Actor::TAG)
                    f(block[i]);
    }

private:
    Allocator *m_allocator;
    Array<Actor *> m_blocks;
    u32 m_used_in_newest = BLOCK_RECORDS;
    Actor *m_free = nullptr;
    HandleIds m_ids;
    u32 m_live = 0;
};

} // namespace ironfern
