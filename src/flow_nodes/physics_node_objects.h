// What the physics node types share: the flow's physics world, actor and mover slots checked against that world's
// live objects (a slot keeps a bare pointer that outlives its unit or actor; a pointer that names no live object of
// the flow's physics world counts as null and is never followed), and the kinds of actor by their rigid body.
// Main thread, inside flow evaluation, between physics steps.
#pragma once

#include "flow/flow_instance.h"
#include "flow_nodes/flow_slot_bounds.h"
#include "physics/actor.h"
#include "physics/actor_pool.h"
#include "physics/mover_pool.h"
#include "physics/physics_world.h"
#include "platform/physx/px_actor.h"
#include "world/world.h"

namespace ironfern {

// The physics world of the world that owns the flow's context; null without a world or without physics.
inline PhysicsWorld *flow_physics_world(const FlowInstance *instance)
{
    World *world = instance && instance->context ? instance->context->world : nullptr;
    return world ? world->physics_world() : nullptr;
}

// Whether an object slot is connected: it must hold a whole pointer inside the flow's data.
inline bool flow_object_slot_connected(const FlowInstance *instance, const void *slot)
{
    return flow_slot_fits(instance, slot, sizeof(void *));
}

// The pointer an object slot holds; null when unconnected.
inline const void *flow_object_slot(const FlowInstance *instance, const void *slot)
{
    const void *pointer = nullptr;
    if (flow_object_slot_connected(instance, slot))
        std::memcpy(&pointer, slot, sizeof pointer);
    return pointer;
}

// The live actor the slot names, or null.
inline Actor *flow_slot_actor(const FlowInstance *instance, const void *slot)
{
    const void *pointer = flow_object_slot(instance, slot);
    PhysicsWorld *physics = pointer ? flow_physics_world(instance) : nullptr;
    return physics ? physics->actor_pool().find_live(pointer) : nullptr;
}

// The live mover the slot names, or null.
inline Mover *flow_slot_mover(const FlowInstance *instance, const void *slot)
{
    const void *pointer = flow_object_slot(instance, slot);
    PhysicsWorld *physics = pointer ? flow_physics_world(instance) : nullptr;
    return physics ? physics->mover_pool().find_live(pointer) : nullptr;
}

inline void write_flow_object(const FlowInstance *instance, void *slot, const void *pointer)
{
    write_wide_flow_slot(instance, slot, pointer);
}

// Kinds of actor: dynamic (a rigid dynamic body), static, kinematic (dynamic with its kinematic flag), physical
// (dynamic and not kinematic).
inline PxRigidDynamic *actor_dynamic_body(const Actor &actor)
{
    return actor.rigid ? actor.rigid->is<PxRigidDynamic>() : nullptr;
}
inline bool actor_is_static(const Actor &actor)
{
    return actor.rigid && actor.rigid->is<PxRigidStatic>() != nullptr;
}
inline bool actor_is_kinematic(const Actor &actor)
{
    const PxRigidDynamic *body = actor_dynamic_body(actor);
    return body && body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC);
}
inline bool actor_is_physical(const Actor &actor)
{
    const PxRigidDynamic *body = actor_dynamic_body(actor);
    return body && !body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC);
}

inline PxVec3 flow_px(const Vector3 &v)
{
    return {v.x, v.y, v.z};
}
inline Vector3 flow_vector(const PxVec3 &v)
{
    return {v.x, v.y, v.z};
}

} // namespace ironfern
