// Actors of a unit resource's actor records: the record is described through the global properties and the actor
// follows the unit's node from then on (kinematic actors are pushed to it, simulated ones write it back).
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/actor_description_record.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_world.h"

namespace ironfern {

Actor *SimulatedPhysicsWorld::create_resource_actor(const UnitActorTemplate &description, const Matrix4x4 &node_world,
                                                    Level *level, Unit *unit, SceneGraph &graph, i32 node,
                                                    u64 unit_name)
{
    TempAllocator2048 scratch;
    ActorDescription actor_description(scratch);
    describe_resource_actor(description, actor_description);
    ShapeInfo *shape_info = allocator().make_new<ResourceShapeInfo>(description);
    const u32 name = resource_actor_fields(description).name;
    Actor *actor = create_actor(actor_description, shape_info, node_world, level, unit, name, unit_name);
    if (!actor) {
        allocator().make_delete(shape_info);
        return nullptr;
    }
    actor->scene_graph = &graph;
    actor->node = node;
    return actor;
}

} // namespace ironfern
