/*
 * Supplies storage steps shared by component managers: zeroed blocks, doubling capacity and
 * removal of dead entities' instances. A removal pass covers one run from a random start, so
 * repeated calls spread it over the slots. The block is owned here and freed with the manager.
 */
#include "entity/component_manager_base.h"

#include "entity/entity_manager.h"
#include "foundation/global_random_state.h"

#include <cstring>

namespace ironfern {

namespace component_layout_detail {
u32 g_changes = 0;
}

ComponentManagerBase::ComponentManagerBase(const char *name, Allocator &backing)
    : m_allocator(name, backing, 1), m_map(m_allocator)
{}

ComponentManagerBase::~ComponentManagerBase()
{
    m_allocator.deallocate(m_block);
}

u32 ComponentManagerBase::random_instance() const
{
    return random_index(advance_global_random_state(), m_size);
}

void *ComponentManagerBase::allocate_block(u32 n, u32 bytes_per_instance)
{
    const u64 bytes = u64(n) * bytes_per_instance;
    // 16 rather than 4: a derived area of vectors or pointers stays aligned for any power-of-two capacity.
    MemoryBlock block = m_allocator.allocate(bytes, 16);
    if (!block.pointer)
        allocation_failed(m_allocator, bytes, 16);
    // The zeros make each entity slot NO_ENTITY, so new slots count as free.
    std::memset(block.pointer, 0, bytes);
    return block.pointer;
}

u32 ComponentManagerBase::grown_capacity() const
{
    if (m_capacity == 0)
        return INITIAL_CAPACITY;
    // Instance numbers must stay below 2^31 so that a doubled capacity still fits.
    if (m_capacity >= 0x80000000u)
        allocation_failed(const_cast<ProxyAllocator &>(m_allocator), u64(m_capacity) * 2, 16);
    return m_capacity * 2;
}

void ComponentManagerBase::collect_dead_instances()
{
    const EntityManager *entities = entity_manager();
    if (!entities)
        return;
    u32 i = random_instance();
    // With m_size 10 and start 8 the run is 8, 9, then 0, where it ends; a live or free slot ends
    // it sooner.
    while (i != 0 && m_entity[i] != NO_ENTITY && !entities->alive(m_entity[i])) {
        destroy(i);
        i = (i + 1) % m_size;
    }
}

} // namespace ironfern
