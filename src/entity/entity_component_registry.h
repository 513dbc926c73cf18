// Which component instance of an entity has a given name: maps (entity, name) to (manager, instance id). The
// spawner files every spawned instance under its id, scripts rename instances through their "name" property, and
// the flow nodes that read and write component properties look instances up by name. One per application; it
// owns its tables (from the allocator given), never the managers. Main thread only; nothing is reported.
// Entries of dead entities are dropped a few at a time by collect_dead_entities, and never answered before that.
#pragma once

#include "entity/entity.h"
#include "foundation/array.h"
#include "foundation/hash_map.h"

namespace ironfern {

class ComponentManager;

struct ComponentInstanceRef {
    Entity entity = NO_ENTITY;
    u32 id = 0;
    ComponentManager *manager = nullptr;
};

class EntityComponentRegistry {
public:
    explicit EntityComponentRegistry(Allocator &allocator);
    ~EntityComponentRegistry() = default;
    EntityComponentRegistry(const EntityComponentRegistry &) = delete;
    EntityComponentRegistry &operator=(const EntityComponentRegistry &) = delete;

    // From a random map slot on, drops the entries of dead entities until it meets a live one or an empty slot.
    void collect_dead_entities();
    // Appends an entry to the entity's chain (entries are found in the order they were added).
    void add_instance(ComponentManager *manager, Entity entity, u32 id, u32 name);
    // Drops the entity's first entry with this id.
    void remove_instance(Entity entity, u32 id);
    // The first entry of (manager, entity, id) takes the name; false when there is none.
    bool rename_instance(ComponentManager *manager, Entity entity, u32 id, u32 name);
    // The entity's first entry with the name; {0, 0, null} when there is none or the entity is dead.
    ComponentInstanceRef find_by_name(Entity entity, u32 name) const;
    // Drops every entry of a manager that is going away.
    void remove_manager(ComponentManager *manager);

    u32 entry_count() const { return m_entries.size() - m_free.size(); }
    // Changes whenever an entry is added, dropped or renamed, and differs from every generation of every other
    // registry made before: while it stays the same, what find_by_name answered for an entity still holds as long
    // as the entity lives.
    u32 generation() const { return m_generation; }

private:
    static constexpr u32 END = 0xffffffffu;
    struct Entry {
        ComponentManager *manager;
        u32 id;
        u32 name;
        u32 next;
    };
    u32 head(Entity entity) const;
    void unlink(Entity entity, u32 previous, u32 index);
    void changed();

    Array<u32> m_free;
    Array<Entry> m_entries;
    HashMap<u32, u32, U32PlainKeyHash> m_heads;
    u32 m_generation = 0;
};

// The application's registry, from and back to the given allocator (which its tables use too).
EntityComponentRegistry *create_entity_component_registry(Allocator &allocator);
void destroy_entity_component_registry(Allocator &allocator, EntityComponentRegistry *registry);

} // namespace ironfern
