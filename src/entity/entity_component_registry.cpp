/*
 * Keeps a singly linked chain of component entries per entity: m_heads maps the entity to its
 * first entry's index, m_entries stores the entries of all chains, and m_free stacks dropped
 * indices for reuse. Links are indices, not pointers, so they stay valid when m_entries grows. An
 * entity is a key in m_heads only while its chain has an entry. Code that alters a chain also
 * calls changed(), so the generation moves with it.
 */
#include "entity/entity_component_registry.h"

#include "entity/component_manager.h"
#include "entity/entity_manager.h"
#include "foundation/global_random_state.h"

namespace ironfern {

EntityComponentRegistry::EntityComponentRegistry(Allocator &allocator)
    : m_free(allocator), m_entries(allocator), m_heads(allocator)
{
    changed();
}

// One count for every registry (and manager): a registry made where another one was never takes up that one's
// generations.
void EntityComponentRegistry::changed() { m_generation = note_component_layout_change(); }

u32 EntityComponentRegistry::head(Entity entity) const
{
    const u32 slot = m_heads.find(entity);
    return slot == m_heads.END ? END : m_heads.value(slot);
}

void EntityComponentRegistry::add_instance(ComponentManager *manager, Entity entity, u32 id, u32 name)
{
    u32 index;
    if (!m_free.empty()) {
        index = m_free.back();
        m_free.pop_back();
    } else {
        index = m_entries.size();
        m_entries.push_back({});
    }
    m_entries[index] = {manager, id, name, END};
    changed();
    // No tail is stored, so appending costs a walk of the chain. With chain 4 -> 7 and new index
    // 2, the walk starts at 4, stops at 7 and sets 7's next to 2.
    const u32 first = head(entity);
    if (first == END) {
        m_heads.get_or_insert(entity) = index;
        return;
    }
    u32 last = first;
    while (m_entries[last].next != END)
        last = m_entries[last].next;
    m_entries[last].next = index;
}

// previous must be the entry just before index in this entity's chain, or END when index is the
// head. In chain 4 -> 7 -> 2, dropping 7 links 4 to 2, and dropping 4 makes 7 the head. Dropping a
// sole entry removes the key, so head() answers END again.
void EntityComponentRegistry::unlink(Entity entity, u32 previous, u32 index)
{
    const u32 next = m_entries[index].next;
    m_entries[index] = {nullptr, 0, 0, END};
    changed();
    m_free.push_back(index);
    if (previous != END)
        m_entries[previous].next = next;
    else if (next != END)
        m_heads.value(m_heads.find(entity)) = next;
    else
        m_heads.remove(entity);
}

void EntityComponentRegistry::remove_instance(Entity entity, u32 id)
{
    u32 previous = END;
    for (u32 i = head(entity); i != END; previous = i, i = m_entries[i].next) {
        if (m_entries[i].id == id) {
            unlink(entity, previous, i);
            return;
        }
    }
}

bool EntityComponentRegistry::rename_instance(ComponentManager *manager, Entity entity, u32 id, u32 name)
{
    for (u32 i = head(entity); i != END; i = m_entries[i].next) {
        if (m_entries[i].manager == manager && m_entries[i].id == id) {
            m_entries[i].name = name;
            changed();
            return true;
        }
    }
    return false;
}

ComponentInstanceRef EntityComponentRegistry::find_by_name(Entity entity, u32 name) const
{
    // A dead entity's manager may have gone with its world: its entries are never answered.
    const EntityManager *entities = entity_manager();
    if (!entities || !entities->alive(entity))
        return {};
    for (u32 i = head(entity); i != END; i = m_entries[i].next)
        if (m_entries[i].name == name)
            return {entity, m_entries[i].id, m_entries[i].manager};
    return {};
}

void EntityComponentRegistry::remove_manager(ComponentManager *manager)
{
    // Collect the entities first: unlinking changes the map while it would be walked.
    Array<Entity> owners(m_free.allocator());
    for (const auto &entry : m_heads)
        owners.push_back(entry.key);
    for (Entity e : owners) {
        u32 previous = END;
        // unlink resets the entry's link, so next is read first, and previous moves only past
        // entries that stay. If the first two of three entries belong to the manager, both are
        // unlinked with previous END and the third becomes the head.
        for (u32 i = head(e); i != END;) {
            const u32 next = m_entries[i].next;
            if (m_entries[i].manager == manager)
                unlink(e, previous, i);
            else
                previous = i;
            i = next;
        }
    }
}

void EntityComponentRegistry::collect_dead_entities()
{
    const EntityManager *entities = entity_manager();
    const u32 slots = m_heads.slot_count();
    if (!entities || slots == 0)
        return;
    u32 i = random_index(advance_global_random_state(), slots);
    // The wrap to slot 0 also ends the walk, so it cannot circle: from slot 6 of 8 it looks at 6
    // and 7 at most.
    while (i != 0 && m_heads.slot_in_use(i)) {
        const Entity e = m_heads.entry(i).key;
        if (entities->alive(e))
            return;
        // The whole chain goes, so its entries are released without relinking neighbours as unlink
        // would.
        for (u32 n = m_heads.value(i); n != END;) {
            const u32 next = m_entries[n].next;
            m_entries[n] = {nullptr, 0, 0, END};
            m_free.push_back(n);
            n = next;
        }
        m_heads.remove(e);
        changed();
        i = (i + 1) % slots;
    }
}

EntityComponentRegistry *create_entity_component_registry(Allocator &allocator)
{
    return allocator.make_new<EntityComponentRegistry>(allocator);
}

void destroy_entity_component_registry(Allocator &allocator, EntityComponentRegistry *registry)
{
    allocator.make_delete(registry);
}

} // namespace ironfern
