/*
 * Keeps the instances of many entities in parallel arrays and chains those of one entity from
 * newest to oldest. create appends a slot and makes it the chain's head, while destroy and
 * destroy_all unlink slots and leave them as holes marked NO_ENTITY. gc_step fills holes from the
 * end of the arrays, so an instance number holds only until that step moves the instance.
 */
#include "entity/multi_instance_component_manager.h"

#include <cstring>

namespace ironfern {

MultiInstanceComponentManager::MultiInstanceComponentManager(const char *name, Allocator &backing)
    : ComponentManagerBase(name, backing)
{}

void MultiInstanceComponentManager::set_capacity(u32 n)
{
    if (n <= m_capacity)
        return;
    void *old = m_block;
    const u32 count = m_capacity;
    u32 *block = static_cast<u32 *>(allocate_block(n, 12 + instance_data_size()));
    if (count) {
        std::memcpy(block, m_entity, u64(count) * 4);
        std::memcpy(block + n, m_id, u64(count) * 4);
        std::memcpy(block + 2 * u64(n), m_next, u64(count) * 4);
    }
    m_entity = block;
    m_id = block + n;
    m_next = block + 2 * u64(n);
    // The derived arrays start at word 3n, which is byte 768 for n = 64. Their old contents lie in
    // the old block, so it is freed only after this call.
    relocate_instance_data(block + 3 * u64(n), n, count);
    m_block = block;
    m_capacity = n;
    m_allocator.deallocate(old);
    // Slot 0 is never handed out, so that 0 can end a chain and mean no instance.
    if (m_size == 0)
        m_size = 1;
}

u32 MultiInstanceComponentManager::lookup(Entity entity, u32 id) const
{
    for (u32 i = instance_of(entity); i != 0; i = m_next[i])
        if (m_id[i] == id)
            return i;
    return 0;
}

u32 MultiInstanceComponentManager::create(Entity entity, u32 id)
{
    const u32 existing = lookup(entity, id);
    if (existing)
        return existing;
    if (m_size >= m_capacity)
        set_capacity(grown_capacity());
    note_component_layout_change();
    const u32 i = m_size++;
    u32 &head = m_map.get_or_insert(entity);
    m_entity[i] = entity;
    m_next[i] = head;
    m_id[i] = id;
    head = i;
    on_create(i);
    return i;
}

u32 MultiInstanceComponentManager::find_previous_instance(u32 instance) const
{
    u32 previous = 0;
    for (u32 i = first_instance(m_entity[instance]); i != 0 && i != instance; i = m_next[i])
        previous = i;
    return previous;
}

void MultiInstanceComponentManager::destroy(u32 instance)
{
    if (!instance_in_use(instance))
        return;
    note_component_layout_change();
    on_destroy(instance);
    const Entity e = m_entity[instance];
    // In a chain 7, 5, 2, destroying 5 links 7 to 2, and destroying 7 makes 5 the head. A lone
    // instance takes the entity out of the map.
    const u32 previous = find_previous_instance(instance);
    if (previous != 0)
        m_next[previous] = m_next[instance];
    else if (m_next[instance] != 0)
        m_map.value(m_map.find(e)) = m_next[instance];
    else
        m_map.remove(e);
    m_entity[instance] = NO_ENTITY;
    m_id[instance] = 0;
    m_next[instance] = 0;
}

void MultiInstanceComponentManager::destroy_all(Entity entity)
{
    u32 i = first_instance(entity);
    if (i == 0)
        return;
    note_component_layout_change();
    // Unlinked first: an on_destroy hook that looks the entity up finds no half-destroyed chain.
    m_map.remove(entity);
    while (i != 0) {
        on_destroy(i);
        const u32 next = m_next[i];
        m_entity[i] = NO_ENTITY;
        m_id[i] = 0;
        m_next[i] = 0;
        i = next;
    }
}

InstanceOwner MultiInstanceComponentManager::instance_owner(u32 instance) const
{
    if (!instance_in_use(instance))
        return {};
    return {m_entity[instance], m_id[instance]};
}

u32 MultiInstanceComponentManager::next_instance(u32 instance) const
{
    return instance_in_use(instance) ? m_next[instance] : 0;
}

void MultiInstanceComponentManager::gc_step()
{
    u32 i = random_instance();
    while (i != 0 && m_entity[i] == NO_ENTITY) {
        note_component_layout_change();
        const u32 last = m_size - 1;
        on_move(i, last);
        const Entity moved = m_entity[last];
        if (moved != NO_ENTITY) {
            // Whatever points at last is redirected before the arrays are copied, because
            // find_previous_instance starts from m_entity[last].
            const u32 slot = m_map.find(moved);
            if (m_map.value(slot) == last)
                m_map.value(slot) = i;
            else
                m_next[find_previous_instance(last)] = i;
        }
        if (last != i) {
            m_entity[i] = moved;
            m_id[i] = m_id[last];
            m_next[i] = m_next[last];
            m_entity[last] = NO_ENTITY;
            m_id[last] = 0;
            m_next[last] = 0;
        }
        move_instance_data(i, last);
        --m_size;
        // With 6 slots and a hole at 2, slot 5 moves to 2, the size becomes 5 and slot 3 is looked
        // at next. A live slot or a wrap to 0 ends the loop.
        i = (i + 1) % m_size;
    }
}

} // namespace ironfern
