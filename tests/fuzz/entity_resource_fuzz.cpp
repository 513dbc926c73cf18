// Entity resources (bundles and mods carry them): the input is the resource. The check must
// never read past it, and a resource it passes must spawn into the application's components (debug names, data
// with their property blocks, the registry) without reading past it either; a few frames of clean-up follow.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "entity/data_component.h"
#include "entity/debug_name_component.h"
#include "entity/entity_manager.h"
#include "entity/entity_resource.h"
#include "entity/entity_spawner.h"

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
        spawner.spawn(exact.get(), size, nullptr, nullptr, &registry, entities, nullptr, nullptr);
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
