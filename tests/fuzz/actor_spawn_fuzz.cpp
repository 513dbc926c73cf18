// The actor component's spawn entries, which come from entity resources. Byte 0 is the instance count (0-8), the
// next count bytes pick each instance's entity among four, and the rest is the component data with its true size.
// Whatever the bytes, the component reads only them, makes at most one instance and one actor per entry, hands the
// physics world only shapes it can build (known kinds, finite sizes and poses), and every actor and shape answer is
// gone once the entities are.
#include "checked_allocator.h"
#include "entity/actor_component.h"
#include "entity/entity_manager.h"
#include "entity/recording_physics_world.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "fuzz_target.h"
#include "physics/actor_description.h"
#include "render/render_world_proxy.h"
#include "spawn_input.h"

#include <cmath>
#include <vector>

IRONFERN_FUZZ_TARGET(actor_spawn)
{
    using namespace ironfern;
    fuzz::SpawnInput input;
    if (!input.read(data, size))
        return;
    const u32 count = input.count;
    create_entity_manager();
    {
        fuzz::CheckedAllocator backing("actor_spawn");
        fuzz::CheckedAllocator physics_allocator("actor_spawn_physics");
        test::RecordingPhysicsWorld physics(physics_allocator);
        RenderWorldProxy proxy;
        TransformComponent transforms(proxy, backing);
        SceneGraphComponent graphs(proxy, nullptr, transforms, backing);
        ActorComponent actors(nullptr, physics, transforms, &graphs, backing);
        Entity made[4];
        for (Entity &e : made)
            e = entity_manager()->create(nullptr);
        const u32 record_bytes = input.record_bytes();
        std::vector<u8> &exact = input.records;
        actors.spawn(made, count, input.indices.data(), input.ids.data(), exact.empty() ? nullptr : exact.data(),
                     record_bytes);
        actors.on_spawn_complete(made, 4);
        exact.clear();
        exact.shrink_to_fit();

        FUZZ_CHECK("actor_spawn", physics.created.size() <= count);
        for (const test::RecordingPhysicsWorld::Created &c : physics.created) {
            for (const ShapeDescription &shape : c.shapes) {
                FUZZ_CHECK("actor_spawn", shape.kind <= SHAPE_CAPSULE || shape.kind == SHAPE_PLANE);
                // The simulation would refuse the shape and hand the next shapes the answers kept for this one.
                for (f32 v : shape.local_pose.m)
                    FUZZ_CHECK("actor_spawn", std::isfinite(v));
                for (f32 v : shape.geometry.values)
                    FUZZ_CHECK("actor_spawn", std::isfinite(v));
            }
            // The answers outlive the spawn bytes.
            for (u32 k = 0; k <= c.shapes.size(); ++k)
                (void)(c.shape_info->template_name(k) + c.shape_info->is_trigger(k) + c.shape_info->collides(k));
        }
        for (Entity e : made)
            entity_manager()->destroy(e);
        FUZZ_CHECK("actor_spawn", physics.live_actors() == 0);
        for (Entity e : made)
            FUZZ_CHECK("actor_spawn", actors.first_instance(e) == 0);
    }
    destroy_entity_manager();
}
