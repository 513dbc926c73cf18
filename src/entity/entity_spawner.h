// Builds entities and their component instances from an "entity" resource. Each world owns one, registers the
// application's debug-name and data components and its own managers with it (one manager per component type id;
// a later one replaces an earlier one) and spawns with itself as owner. It never owns the managers. The resource
// is checked in full before anything is made; a damaged one is refused with an error naming the reason, and a
// record whose component type has no manager here (actors in a world without physics) is skipped, hooks included.
// Main thread only. The spawner's tables live on its locked "entity_spawner" proxy over the allocator given.
#pragma once

#include "entity/entity_component_registry.h"
#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class ComponentManager;

using EntitySpawnCallback = void (*)(const Entity *entities, u32 count, const u32 *parents, void *context);
// Instance guid -> where the instance went.
using EntityGuidMap = HashMap<u64, ComponentInstanceRef, U64KeyHash>;

class EntitySpawner {
public:
    // registry: the one whose entries of a manager are dropped when the manager leaves (may be null).
    EntitySpawner(Allocator &backing, EntityComponentRegistry *registry);
    virtual ~EntitySpawner() = default;
    EntitySpawner(const EntitySpawner &) = delete;
    EntitySpawner &operator=(const EntitySpawner &) = delete;

    // Makes the resource's entities (owned by owner) into entities, then every component record's instances, then
    // runs on_entities_spawned of each manager, the callback and on_spawn_complete, in record order. Answers the
    // first entity (0 for a resource without entities or a refused one); entities receives all of them. guid_map
    // and registry, when given, learn every instance (the registry under the instance id as its name). A resource
    // of more entities than the entity manager has indices left is refused before any is made. name: the
    // resource's, for the errors.
    virtual Entity spawn(const void *resource, u64 size, void *owner, EntityGuidMap *guid_map,
                         EntityComponentRegistry *registry, Array<u32> &entities, EntitySpawnCallback callback,
                         void *context, const char *name = "");
    virtual void add_component_manager(ComponentManager *manager);
    virtual void remove_component_manager(ComponentManager *manager);

    // The manager registered for a component type id, or null.
    ComponentManager *component_manager(u32 type) const;
    ProxyAllocator &allocator() { return m_allocator; }

private:
    ProxyAllocator m_allocator;
    HashMap<u32, ComponentManager *, U32PlainKeyHash> m_managers;
    EntityComponentRegistry *m_registry;
};

// A world's spawner, from and back to the given allocator; its proxy sits over the default allocator.
EntitySpawner *create_entity_spawner(Allocator &allocator, EntityComponentRegistry *registry);
void destroy_entity_spawner(Allocator &allocator, EntitySpawner *spawner);

} // namespace ironfern
