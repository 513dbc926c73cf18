/*
 * Numbers instances from 1 in one block and maps each entity to its number. Creation appends at
 * the end, destruction leaves a hole marked NO_ENTITY, and gc_step later fills holes with the last
 * instance. Derived classes hear of a move beforehand, while the old links still hold, and shift
 * their own data afterwards.
 */
#include "entity/single_instance_component_manager.h"

#include <cstring>

namespace ironfern {

SingleInstanceComponentManager::SingleInstanceComponentManager(const char *name, Allocator &backing)
    : ComponentManagerBase(name, backing)
{}

void SingleInstanceComponentManager::set_capacity(u32 n)
{
    if (n <= m_capacity)
        return;
    void *old = m_block;
    const u32 old_capacity = m_capacity;
    void *block = allocate_block(n, 4 + instance_data_size());
    relocate_instances(block, n, old_capacity);
    m_block = block;
    m_capacity = n;
    // The old block is freed last because relocating copies out of it.
    m_allocator.deallocate(old);
    // Slot 0 is taken at once, so that 0 can mean no instance.
    if (m_size == 0)
        m_size = 1;
}

void SingleInstanceComponentManager::relocate_instances(void *block, u32 capacity, u32 count)
{
    Entity *entities = static_cast<Entity *>(block);
    if (count)
        std::memcpy(entities, m_entity, u64(count) * sizeof(Entity));
    m_entity = entities;
    relocate_instance_data(entities + capacity, capacity, count);
}

u32 SingleInstanceComponentManager::create(Entity entity, u32)
{
    const u32 slot = m_map.find(entity);
    if (slot != m_map.END)
        return m_map.value(slot);
    if (m_size >= m_capacity)
        set_capacity(grown_capacity());
    note_component_layout_change();
    const u32 i = m_size++;
    m_entity[i] = entity;
    m_map.get_or_insert(entity) = i;
    on_create(i);
    return i;
}

void SingleInstanceComponentManager::destroy_all(Entity entity)
{
    const u32 i = first_instance(entity);
    if (i)
        destroy(i);
}

void SingleInstanceComponentManager::destroy(u32 instance)
{
    if (!instance_in_use(instance))
        return;
    note_component_layout_change();
    // The hook runs while the map and the entity entry still name the owner.
    on_destroy(instance);
    m_map.remove(m_entity[instance]);
    m_entity[instance] = NO_ENTITY;
}

InstanceOwner SingleInstanceComponentManager::instance_owner(u32 instance) const
{
    if (!instance_in_use(instance))
        return {};
    return {m_entity[instance], instance};
}

u32 SingleInstanceComponentManager::lookup(Entity entity, u32) const
{
    return instance_of(entity);
}

void SingleInstanceComponentManager::gc_step()
{
    u32 i = random_instance();
    // With m_size 5 and slot 2 free, instance 4 moves to 2, m_size becomes 4 and slot 3 is tried
    // next. A wrap to 0 ends the loop.
    while (i != 0 && m_entity[i] == NO_ENTITY) {
        note_component_layout_change();
        const u32 last = m_size - 1;
        on_move(i, last);
        const Entity moved = m_entity[last];
        if (moved != NO_ENTITY)
            m_map.value(m_map.find(moved)) = i;
        m_entity[i] = moved;
        if (last != i)
            m_entity[last] = NO_ENTITY;
        move_instance_data(i, last);
        --m_size;
        i = (i + 1) % m_size;
    }
}

} // namespace ironfern
