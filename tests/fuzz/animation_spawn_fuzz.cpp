// The animation blender and state-machine components' spawn entries, which come from entity resources. Byte 0 is
// the instance count (0-8), the next count bytes pick each instance's entity among four, and the rest is the
// component data with its true size, given to both components. Whatever the bytes, each reads only them, makes at
// most one instance per entry and no object while no resource can be had, and frees everything with its entities.
#include "animation/animation_player.h"
#include "checked_allocator.h"
#include "entity/animation_blender_component.h"
#include "entity/animation_state_machine_component.h"
#include "entity/entity_manager.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/job_manager.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "render/render_world_proxy.h"
#include "spawn_input.h"

#include <vector>

IRONFERN_FUZZ_TARGET(animation_spawn)
{
    using namespace ironfern;
    fuzz::SpawnInput input;
    if (!input.read(data, size))
        return;
    const u32 count = input.count;
    create_entity_manager();
    {
        fuzz::CheckedAllocator backing("animation_spawn");
        fuzz::CheckedAllocator threads_allocator("animation_spawn_threads");
        ThreadRegistry threads(threads_allocator, "main");
        ThreadPool pool(threads_allocator, 0, threads, 0);
        JobManager job_manager(threads_allocator, pool);
        AnimationPlayer players(job_manager);
        RenderWorldProxy proxy;
        TransformComponent transforms(proxy, backing);
        SceneGraphComponent graphs(proxy, nullptr, transforms, backing);
        AnimationBlenderComponent blenders(nullptr, players, transforms, &graphs, backing);
        AnimationStateMachineComponent machines(nullptr, &graphs, blenders, backing);
        Entity made[4];
        for (Entity &e : made)
            e = entity_manager()->create(nullptr);
        const u32 record_bytes = input.record_bytes();
        std::vector<u8> &exact = input.records;
        const void *bytes = exact.empty() ? nullptr : exact.data();
        blenders.spawn(made, count, input.indices.data(), input.ids.data(), bytes, record_bytes);
        machines.spawn(made, count, input.indices.data(), input.ids.data(), bytes, record_bytes);
        machines.update(0.1f);
        blenders.update(0.1f);
        for (Entity e : made) {
            FUZZ_CHECK("animation_spawn", blenders.blender(blenders.lookup(e, 0)) == nullptr);
            FUZZ_CHECK("animation_spawn", machines.state_machine(machines.lookup(e, 0)) == nullptr);
        }
        for (Entity e : made)
            entity_manager()->destroy(e);
        for (u32 k = 0; k < 4 * 256; ++k) {
            blenders.collect_dead_instances();
            machines.collect_dead_instances();
        }
        for (Entity e : made) {
            FUZZ_CHECK("animation_spawn", blenders.lookup(e, 0) == 0);
            FUZZ_CHECK("animation_spawn", machines.lookup(e, 0) == 0);
        }
    }
    destroy_entity_manager();
}
