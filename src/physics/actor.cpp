#include "physics/actor.h"

#include "physics/engine_filter.h"
#include "physics/physics_world.h"
#include "physics/shape_info.h"
#include "platform/physx/px_actor.h"

namespace ironfern {
namespace actor_detail {

// Answers for an actor made without shape information: a plain shape.
bool collides(const ShapeInfo *info, u32 i)
{
    return info ? info->collides(i) : shape_flags_collides(0);
}
bool is_trigger(const ShapeInfo *info, u32 i)
{
    return info ? info->is_trigger(i) : shape_flags_trigger(0);
}
bool is_scene_query(const ShapeInfo *info, u32 i)
{
    return info ? info->is_scene_query(i) : shape_flags_scene_query(0);
}
bool has_contact_response(const ShapeInfo *info, u32 i)
{
    return info ? info->has_contact_response(i) : shape_flags_contact_response(0);
}

template <class F> void for_each_shape(PxRigidActor *rigid, F &&f)
{
    if (!rigid)
        return;
    PxShape *shapes[16];
    const PxU32 count = rigid->getNbShapes();
    for (PxU32 start = 0; start < count; start += 16) {
        const PxU32 got = rigid->getShapes(shapes, 16, start);
        for (PxU32 i = 0; i < got; ++i)
            f(*shapes[i], start + i);
    }
}

} // namespace actor_detail

namespace ad = actor_detail;

void Actor::set_collision_enabled(bool enabled)
{
    if (enabled == (collision_enabled != 0))
        return;
    ad::for_each_shape(rigid, [&](PxShape &shape, u32 i) {
        const bool simulation = enabled && ad::collides(shape_info, i);
        const bool trigger = enabled && ad::is_trigger(shape_info, i);
        // A shape may never be both at once, even between the two calls.
        if (simulation) {
            shape.setFlag(PxShapeFlag::eTRIGGER_SHAPE, false);
            shape.setFlag(PxShapeFlag::eSIMULATION_SHAPE, true);
        } else {
            shape.setFlag(PxShapeFlag::eSIMULATION_SHAPE, false);
            shape.setFlag(PxShapeFlag::eTRIGGER_SHAPE, trigger);
        }
    });
    collision_enabled = enabled;
}

void Actor::set_scene_query_enabled(bool enabled)
{
    if (enabled == (scene_query_enabled != 0))
        return;
    ad::for_each_shape(rigid, [&](PxShape &shape, u32 i) {
        shape.setFlag(PxShapeFlag::eSCENE_QUERY_SHAPE, enabled && ad::is_scene_query(shape_info, i));
    });
    scene_query_enabled = enabled;
}

void Actor::set_contact_response_enabled(bool enabled)
{
    if (enabled == (contact_response_enabled != 0))
        return;
    ad::for_each_shape(rigid, [&](PxShape &shape, u32 i) {
        const PxFilterData old = shape.getSimulationFilterData();
        u64 is = filter_is(old) & ~FILTER_RESPONSE_BIT;
        if (enabled && ad::has_contact_response(shape_info, i))
            is |= FILTER_RESPONSE_BIT;
        shape.setSimulationFilterData(filter_data(is, filter_collides_with(old)));
    });
    contact_response_enabled = enabled;
}

void Actor::set_kinematic(bool kinematic)
{
    if (world)
        world->set_actor_kinematic(this, kinematic);
}

} // namespace ironfern
