/*
 * Gives each unit a slot, taken from the end of the table or from the queue of freed indices, and
 * retires a handle by bumping its slot's generation. Both arrays grow in step, because lookup
 * checks an index against m_slots alone before it reads either. The single instance lives in the
 * default allocator between creation and destruction.
 */
#include "scene/unit_manager.h"

#include "foundation/assert.h"
#include "foundation/log.h"
#include "foundation/memory.h"

namespace ironfern {

UnitManager *unit_manager_detail::g_instance = nullptr;

UnitManager::UnitManager(Allocator &backing)
    : m_allocator("unit_manager", backing, 1), m_slots(m_allocator), m_generations(m_allocator),
      m_free_indices(m_allocator)
{
    m_generations.set_capacity(2048);
    m_free_indices.reserve_storage(2048);
    // Slot 0 is never handed out, so no handle of a live unit is 0.
    m_generations.push_back(0);
    m_slots.push_back(nullptr);
}

// Members are destroyed in reverse order of declaration, so the tables return their memory before
// the proxy they drew it from goes.
UnitManager::~UnitManager() = default;

UnitHandle UnitManager::allocate_handle(Unit *unit)
{
    u32 index;
    if (m_free_indices.count() <= REUSE_THRESHOLD) {
        index = m_slots.size();
        if (index > MAX_UNIT_HANDLE_INDEX) {
            // One more slot would carry its index into the generation bits and resolve other units' handles.
            log_error("UnitManager",
                      format_message("Out of unit handles: all %u slots are in use", unsigned(MAX_UNIT_HANDLE_INDEX)));
            fatal_exit();
        }
        m_generations.push_back(0);
        m_slots.push_back(nullptr);
    } else {
        index = m_free_indices.pop();
    }
    m_slots[index] = unit;
    return make_unit_handle(index, m_generations[index]);
}

void UnitManager::free_handle(UnitHandle handle)
{
    u32 index = unit_handle_index(handle);
    // Slot 0 and freed slots hold null, so handle 0 and a second free stop here and no index is
    // queued twice.
    if (!lookup(handle))
        return;
    // Index 5 at generation 2 was handle 8388613; the slot now says 3, so that handle stops
    // matching.
    m_generations[index] = u8(m_generations[index] + 1);
    m_slots[index] = nullptr;
    m_free_indices.push(index);
}

void create_unit_manager()
{
    IRONFERN_ASSERT(!unit_manager_detail::g_instance, "UnitManager", "the unit manager is created twice");
    if (unit_manager_detail::g_instance)
        return;
    Allocator *allocator = default_allocator();
    unit_manager_detail::g_instance = allocator->make_new<UnitManager>(*allocator);
}

void destroy_unit_manager()
{
    if (unit_manager_detail::g_instance)
        default_allocator()->make_delete(unit_manager_detail::g_instance);
    unit_manager_detail::g_instance = nullptr;
}

} // namespace ironfern
