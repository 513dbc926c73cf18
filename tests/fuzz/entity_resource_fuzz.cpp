// Entity resources (bundles and mods carry them): the input is the resource. The check must never read past it, and
// a resource it passes must spawn whole into the application's components (debug names, data with their property
// blocks and tags, the registry) without reading past it either; each data instance is listed once per tag and
// destroying the instances takes them off their tags; a few frames of clean-up follow.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "entity/data_component.h"
#include "entity/debug_name_component.h"
#include "entity/entity_manager.h"
#include "entity/entity_resource.h"
#include "entity/entity_spawner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

IRONFERN_FUZZ_TARGET(entity_resource)
{
    using namespace ironfern;
    fuzz::CheckedAllocator backing("entity_resource");
    // An exact copy on the heap (aligned as a loaded resource is), so a read past its end is caught.
    std::unique_ptr<u8[]> exact(new u8[size ? size : 1]);
    if (size)
        std::memcpy(exact.get(), data, size);
    const char *error = nullptr;
    if (!validate_entity_resource(exact.get(), size, backing, error))
        return;
    // The components reach entities through the process's entity manager; the corpus replay runs every target in
    // one process, so each input leaves the manager as it found it.
    const bool own_manager = entity_manager() == nullptr;
    if (own_manager)
        create_entity_manager();
    {
        EntityComponentRegistry registry(backing);
        DebugNameComponent names(backing);
        DataComponent components(backing, backing);
        EntitySpawner spawner(backing, &registry);
        spawner.add_component_manager(&names);
        spawner.add_component_manager(&components);
        Array<u32> entities(backing);
        spawner.spawn(exact.get(), size, nullptr, nullptr, &registry, entities, nullptr, nullptr, "fuzz");
        // A passed resource whose entities fit the indices left is spawned whole.
        FUZZ_CHECK("entity_resource", entities.size() == entity_resource_entity_count(exact.get()));
        // Each data instance is listed once under each of its tags, however often its record names one, and is
        // off every tag once it is destroyed while its entity lives on.
        Array<u32> keys(backing);
        for (u32 c = 0; c < components.tags().chunk_count(); ++c)
            keys.push_back(components.tags().chunk_key(c));
        Array<EntityValuePair> listed(backing);
        for (u32 key : keys) {
            components.instances_with_tag(key, listed);
            std::sort(listed.begin(), listed.end(), [](const EntityValuePair &a, const EntityValuePair &b) {
                return a.entity != b.entity ? a.entity < b.entity : a.value < b.value;
            });
            for (u32 i = 1; i < listed.size(); ++i)
                FUZZ_CHECK("entity_resource", !(listed[i] == listed[i - 1]));
        }
        for (u32 e : entities)
            components.destroy_all(e);
        for (u32 key : keys) {
            components.instances_with_tag(key, listed);
            FUZZ_CHECK("entity_resource", listed.empty());
        }
        for (u32 e : entities)
            entity_manager()->destroy(e);
        for (u32 i = 0; i < 8; ++i) {
            names.update();
            components.update();
            registry.collect_dead_entities();
        }
        spawner.remove_component_manager(&components);
    }
    if (own_manager)
        destroy_entity_manager();
}
