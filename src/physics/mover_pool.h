// The movers of a physics world: blocks of 1024 records from the world's allocator, a free list, the counter
// their handle ids come from, and the active list (the current mover of every unit that has one, in the order
// they became current). Records stay where they are until the pool goes, so a Mover pointer held elsewhere stays
// a valid address; whether it is still the same mover is what its handle's id tells. Main thread.
#pragma once

#include "foundation/array.h"
#include "physics/mover.h"

namespace ironfern {

class MoverPool {
public:
    static constexpr u32 BLOCK_RECORDS = 1024;

    explicit MoverPool(Allocator &allocator);
    // Frees the blocks; the caches of movers still in use are freed with them.
    ~MoverPool();
    MoverPool(const MoverPool &) = delete;
    MoverPool &operator=(const MoverPool &) = delete;

    Mover *create(SimulatedPhysicsWorld &world, const MoverDescription &description, const Vector3 &position,
                  Unit *unit);
    // Old handles stop resolving. Taking the mover out of the active list is the caller's business.
    void destroy(Mover *mover);

    // Adding a mover already active or removing one that is not changes nothing; removal keeps the order.
    void set_active(Mover *mover, bool active);
    bool is_active(const Mover *mover) const;
    const Array<Mover *> &active() const { return m_active; }

    PhysicsHandle handle(Mover *mover) { return mover ? m_ids.take(mover, mover->unique_id) : PhysicsHandle{}; }
    Mover *resolve(const PhysicsHandle &handle) const
    {
        auto *mover = static_cast<Mover *>(handle.object);
        return mover && mover->unique_id == handle.id ? mover : nullptr;
    }
    u32 live() const { return m_live; }
    // The live mover at that address, or null when the address holds no mover of this pool that is in use (a
    // pointer kept by value elsewhere may name a mover destroyed since). Records never built are not read.
    Mover *find_live(const void *address) const;

private:
    Allocator *m_allocator;
    Array<Mover *> m_blocks;
    u32 m_used_in_newest = BLOCK_RECORDS;
    Mover *m_free = nullptr;
    HandleIds m_ids;
    u32 m_live = 0;
    Array<Mover *> m_active;
};

} // namespace ironfern
