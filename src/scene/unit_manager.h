// The process-wide registry that hands out UnitHandles and resolves them to Unit pointers for every world. It maps
// a slot index to a unit and keeps one generation byte per slot; freeing a handle bumps the generation, so every
// copy of the old handle resolves to nothing from then on. It owns its tables (on its "unit_manager" proxy), never
// the units. Main thread only; the proxy's lock only serialises allocations.
//
// Resolution never fails loudly: handle 0, a stale handle, a double free and an index past the table all resolve to
// null and free nothing. Running out of the 4,194,303 addressable slots is fatal rather than aliasing old handles.
//
//     create_unit_manager();  UnitHandle h = unit_manager()->allocate_handle(unit);  ...  destroy_unit_manager();
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "scene/index_ring.h"
#include "scene/unit_handle.h"

namespace ironfern {

class Unit;

class UnitManager {
public:
    // Freed indices wait until more than this many are queued, so a dead unit's slot is not reused at once.
    static constexpr u32 REUSE_THRESHOLD = 1024;

    explicit UnitManager(Allocator &backing);
    ~UnitManager();
    UnitManager(const UnitManager &) = delete;
    UnitManager &operator=(const UnitManager &) = delete;

    UnitHandle allocate_handle(Unit *unit);
    void free_handle(UnitHandle handle);

    // The unit of a handle, or null for 0, a stale handle, a freed slot or an index past the table.
    Unit *lookup(UnitHandle handle) const
    {
        u32 index = unit_handle_index(handle);
        if (index >= m_slots.size() || m_generations[index] != unit_handle_generation(handle))
            return nullptr;
        return m_slots[index];
    }
    bool is_alive(UnitHandle handle) const { return lookup(handle) != nullptr; }

    // Slots ever taken, slot 0 included; the table never shrinks.
    u32 slot_count() const { return m_slots.size(); }
    u32 free_index_count() const { return m_free_indices.count(); }
    ProxyAllocator &allocator() { return m_allocator; }

private:
    ProxyAllocator m_allocator;
    Array<Unit *> m_slots;
    Array<u8> m_generations;
    IndexRing m_free_indices;
};

namespace unit_manager_detail {
extern UnitManager *g_instance;
} // namespace unit_manager_detail

// The one instance, null before create_unit_manager and after destroy_unit_manager. Both run on the main thread
// during application start-up and shutdown; the manager comes from the default allocator. Inline, so that a handle
// resolves without a call.
inline UnitManager *unit_manager()
{
    return unit_manager_detail::g_instance;
}
void create_unit_manager();
void destroy_unit_manager();

} // namespace ironfern
