/*
 * Turns a packed entity resource into live entities and hands each component record to the manager
 * filed under its type id. A spawn first makes every check that can refuse it, then creates the
 * entities, then their instances, then runs the hooks. The passes share two arrays: entities,
 * where a record names an entity by its position, and the list of managers found per record. As
 * the refusals come before the first create, they leave nothing to undo.
 */
#include "entity/entity_spawner.h"

#include "entity/component_manager.h"
#include "entity/entity_manager.h"
#include "entity/entity_resource.h"
#include "foundation/log.h"
#include "foundation/memory.h"

#include <cstring>

namespace ironfern {

EntitySpawner::EntitySpawner(Allocator &backing, EntityComponentRegistry *registry)
    : m_allocator("entity_spawner", backing, 1), m_managers(m_allocator), m_registry(registry)
{}

void EntitySpawner::add_component_manager(ComponentManager *manager)
{
    if (manager)
        m_managers.get_or_insert(manager->component_type()) = manager;
}

void EntitySpawner::remove_component_manager(ComponentManager *manager)
{
    if (!manager)
        return;
    const u32 type = manager->component_type();
    // A manager that was replaced must not take its successor out: with A and then B added for
    // type 7, removing A finds B here and leaves the table alone. A's registry entries are still
    // dropped below.
    if (component_manager(type) == manager)
        m_managers.remove(type);
    // The registry must not answer for a manager that may be freed next.
    if (m_registry)
        m_registry->remove_manager(manager);
}

ComponentManager *EntitySpawner::component_manager(u32 type) const
{
    const u32 slot = m_managers.find(type);
    return slot == m_managers.END ? nullptr : m_managers.value(slot);
}

Entity EntitySpawner::spawn(const void *resource, u64 size, void *owner, EntityGuidMap *guid_map,
                            EntityComponentRegistry *registry, Array<u32> &entities, EntitySpawnCallback callback,
                            void *context, const char *name)
{
    // Cleared ahead of the checks, so a refused spawn also leaves the caller with an empty array.
    entities.clear();
    const char *what = name && *name ? format_message("Entity resource `%s`", name) : "Entity resource";
    const char *error = nullptr;
    if (!resource || !validate_entity_resource(resource, size, m_allocator, error)) {
        log_error("EntitySpawner", format_message("%s refused: %s", what, resource ? error : "no data"));
        return NO_ENTITY;
    }
    EntityManager *manager_of_entities = entity_manager();
    if (!manager_of_entities) {
        log_error("EntitySpawner", "No entity manager: nothing spawned");
        return NO_ENTITY;
    }
    const u32 n = entity_resource_entity_count(resource);
    const u32 c = entity_resource_record_count(resource);
    // Running out of indices part-way would end the process; a resource that cannot fit makes nothing.
    if (n > manager_of_entities->available_index_count()) {
        log_error("EntitySpawner",
                  format_message("%s refused: it holds %u entities, and only %u entity indices are left", what, n,
                                 manager_of_entities->available_index_count()));
        return NO_ENTITY;
    }
    entities.resize(n);
    for (u32 i = 0; i < n; ++i)
        entities[i] = manager_of_entities->create(owner);

    // Holds one manager per record, null for a skipped one, so the hook passes need no second
    // lookup. A manager with two records is listed twice and gets its hooks twice.
    Array<ComponentManager *> used(m_allocator);
    used.resize(c);
    u64 offset = 0;
    for (u32 r = 0; r < c; ++r) {
        // Nothing else here moves offset, so the record is read even when no manager takes it.
        const ComponentRecordView record = entity_resource_record(resource, offset);
        ComponentManager *manager = component_manager(record.type);
        used[r] = manager;
        if (!manager)
            continue;
        manager->spawn(entities.data(), record.instance_count, record.entity_indices, record.instance_ids, record.data,
                       record.data_size);
        for (u32 i = 0; i < record.instance_count; ++i) {
            const Entity e = entities[record.entity_indices[i]];
            const u32 id = record.instance_ids[i];
            if (guid_map) {
                u64 guid;
                // The guids are packed bytes, so they are copied rather than read through a u64
                // pointer: instance 3 takes bytes 24 to 31. A guid met again overwrites the
                // earlier entry.
                std::memcpy(&guid, record.guids + u64(i) * 8, 8);
                guid_map->get_or_insert(guid) = {e, id, manager};
            }
            if (registry)
                registry->add_instance(manager, e, id, id);
        }
    }
    const u32 *parents = entity_resource_parents(resource);
    for (ComponentManager *manager : used)
        if (manager)
            manager->on_entities_spawned(entities.data(), n, parents);
    if (callback)
        callback(entities.data(), n, parents, context);
    for (ComponentManager *manager : used)
        if (manager)
            manager->on_spawn_complete(entities.data(), n);
    // entities is empty when n is 0, so element 0 must not be read then.
    return n ? entities[0] : NO_ENTITY;
}

EntitySpawner *create_entity_spawner(Allocator &allocator, EntityComponentRegistry *registry)
{
    return allocator.make_new<EntitySpawner>(*default_allocator(), registry);
}

void destroy_entity_spawner(Allocator &allocator, EntitySpawner *spawner)
{
    allocator.make_delete(spawner);
}

} // namespace ironfern
