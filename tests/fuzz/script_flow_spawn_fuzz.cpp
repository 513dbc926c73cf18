// The script and flow components' spawn records, which come from entity resources. Byte 0 is the instance count
// (0-16), the next count bytes pick each instance's entity among four (and its id), and the rest is the component
// data with its true size, given to both components of a world with a Lua environment (no script can be found, so
// every module fails to load). Neither may read past the data, and every instance must be gone with its entities.
#include "entity/entity_manager.h"
#include "entity/script_component_manager.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "render/render_world_proxy.h"
#include "scene/unit_manager.h"
#include "script/lua_environment.h"
#include "world/flow_component_manager.h"
#include "world/world.h"

#include <vector>

IRONFERN_FUZZ_TARGET(script_flow_spawn)
{
    using namespace ironfern;
    if (size == 0)
        return;
    const u32 count = data[0] % 17;
    if (size < 1 + u64(count))
        return;
    std::vector<u32> indices(count), ids(count);
    for (u32 i = 0; i < count; ++i) {
        indices[i] = data[1 + i] % 4;
        ids[i] = data[1 + i] >> 2;
    }
    // The components must read only the bytes they are given: an exact copy on the heap.
    const std::vector<u8> records(data + 1 + count, data + size);

    const bool own_units = unit_manager() == nullptr;
    if (own_units)
        create_unit_manager();
    const bool own_entities = entity_manager() == nullptr;
    if (own_entities)
        create_entity_manager();
    {
        ProxyAllocator thread_allocator("script_flow_spawn_threads", *default_allocator(), 1);
        ThreadRegistry threads(thread_allocator, "main");
        ThreadPool pool(thread_allocator, 1, threads, 0);
        JobManager jobs(thread_allocator, pool);
        RenderWorldProxy proxy;
        LuaEnvironment *environment = default_allocator()->make_new<LuaEnvironment>(nullptr);
        World *world = default_allocator()->make_new<World>(nullptr, jobs, proxy, nullptr, nullptr, nullptr, nullptr,
                                                            environment, WorldConfig{}, nullptr, nullptr, nullptr);
        auto &scripts = *static_cast<ScriptComponentManager *>(world->component_manager(World::SCRIPT_COMPONENT));
        auto &flows = *static_cast<FlowComponentManager *>(world->component_manager(World::FLOW_COMPONENT));
        Entity made[4];
        for (Entity &e : made)
            e = entity_manager()->create(world);
        const void *bytes = records.empty() ? nullptr : records.data();
        scripts.spawn(made, count, indices.data(), ids.data(), bytes, u32(records.size()));
        scripts.on_entities_spawned(made, 4, nullptr);
        scripts.on_spawn_complete(made, 4);
        flows.spawn(made, count, indices.data(), ids.data(), bytes, u32(records.size()));
        flows.on_spawn_complete(made, 4);
        entity_manager()->destroy(made[0]);
        FUZZ_CHECK("script_flow_spawn", scripts.first_instance(made[0]) == 0 && flows.first_instance(made[0]) == 0);
        default_allocator()->make_delete(world);
        default_allocator()->make_delete(environment);
    }
    if (own_entities)
        destroy_entity_manager();
    if (own_units)
        destroy_unit_manager();
}
