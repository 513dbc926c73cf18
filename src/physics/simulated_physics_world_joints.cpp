// The joint operations of the simulated physics world: the joint set, and the joints made for scripts and units.
#include "physics/actor.h"
#include "physics/joint.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/px_joint.h"
#include "platform/physx/px_physics.h"

namespace ironfern {

namespace {
// Makes joints between actors and holds them in m_joints, keyed by their address, until
// destroy_joint or release_joints takes them out. Actors are first reduced to their library
// bodies, where a null pointer or a wrong tag yields a null body. destroy_joint and the creating
// and breaking calls finish the running step before they touch the library.
PxRigidActor *rigid_of_joint_actor(Actor *actor)
{
    return actor && actor->tag == Actor::TAG ? actor->rigid : nullptr;
}
} // namespace

Joint *SimulatedPhysicsWorld::add_joint(Joint *joint)
{
    // A failed creation arrives as null and is passed on without being stored.
    if (joint)
        m_joints.get_or_insert(u64(reinterpret_cast<uintptr_t>(joint))) = joint;
    return joint;
}

Joint *SimulatedPhysicsWorld::create_joint(u32 kind, Actor *first, const Matrix4x4 &first_frame, Actor *second,
                                           const Matrix4x4 &second_frame)
{
    finish_simulation();
    PxPhysics *physics = m_sdk->physics();
    if (!physics)
        return nullptr;
    return add_joint(ironfern::create_joint(proxy, *physics, kind, rigid_of_joint_actor(first), first_frame,
                                            rigid_of_joint_actor(second), second_frame));
}

Joint *SimulatedPhysicsWorld::create_unit_joint(const JointTemplate &description, Actor *first, Actor *second)
{
    finish_simulation();
    PxPhysics *physics = m_sdk->physics();
    if (!physics)
        return nullptr;
    return add_joint(ironfern::create_unit_joint(proxy, *physics, description, rigid_of_joint_actor(first),
                                                 rigid_of_joint_actor(second)));
}

void SimulatedPhysicsWorld::destroy_joint(Joint *joint)
{
    finish_simulation();
    const u64 key = u64(reinterpret_cast<uintptr_t>(joint));
    // The address is looked up before the joint itself is touched, so a joint that this world does
    // not hold, or no longer holds, is ignored.
    if (!joint || !m_joints.has(key))
        return;
    m_joints.remove(key);
    ironfern::destroy_joint(proxy, joint);
}

bool SimulatedPhysicsWorld::joint_broken(const Joint *joint) const
{
    return joint && joint->tag == Joint::TAG && joint->joint &&
           joint->joint->getConstraintFlags().isSet(PxConstraintFlag::eBROKEN);
}

void SimulatedPhysicsWorld::break_joints_between(Actor *a, Actor *b)
{
    finish_simulation();
    break_joints_between_data_actors(rigid_of_joint_actor(a), rigid_of_joint_actor(b));
}

void SimulatedPhysicsWorld::break_joints_between_data_actors(PxRigidActor *a, PxRigidActor *b)
{
    finish_simulation();
    // Both bodies are needed; with one missing, nothing is broken.
    if (a && b)
        ironfern::break_joints_between(*a, *b);
}

void SimulatedPhysicsWorld::release_joints()
{
    // The set is walked by slot and cleared once at the end, so no entry is removed during the
    // walk.
    for (u32 slot = 0; slot < m_joints.slot_count(); ++slot)
        if (m_joints.slot_in_use(slot))
            ironfern::destroy_joint(proxy, m_joints.value(slot));
    m_joints.clear();
}

} // namespace ironfern
