#include "flow_nodes/physics_node_objects.h"
#include "flow_nodes/physics_nodes.h"
#include "flow_nodes/unit_node_slots.h"
#include "flow_nodes/value_node_slots.h"

#include "foundation/log.h"
#include "platform/physx/px_rigid_body_ext.h"
#include "world/unit.h"

#include <cmath>

namespace ironfern {
namespace physics_actor_nodes_detail {

constexpr const char *CATEGORY = "Flow";
constexpr const char *NOT_DYNAMIC = "Invalid (not dynamic) actor connected";
constexpr const char *NOT_PHYSICAL = "Invalid (not physical) actor connected";

// Which actors an action works on.
enum ActorRule : u32 { EVERY_ACTOR, DYNAMIC_ACTORS, PHYSICAL_ACTORS };

// Whether the actor is of the rule's kind, with its dynamic body (null for one that is not dynamic), looked up once
// for the test and the action alike.
template <ActorRule RULE> [[gnu::always_inline]] inline bool follows(const Actor &actor, PxRigidDynamic *&out_body)
{
    out_body = actor_dynamic_body(actor);
    switch (RULE) {
    case DYNAMIC_ACTORS: return out_body != nullptr;
    case PHYSICAL_ACTORS: return out_body && !out_body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC);
    default: return true;
    }
}

void *slot_at(void **slots, u32 count, u32 i)
{
    return i < count ? slots[i] : nullptr;
}

// A unit's actors of a rule's kind with their dynamic bodies, in the unit's order, as they were when the actor
// serial had the value kept. While the serial keeps it, no actor was made or freed and no body changed kind, so the
// list still holds pointer for pointer, and a node run on the unit every frame skips the look-ups of kind. The
// record is known by the unit's handle and is not checked against the unit manager: a unit that goes frees its
// actors (changing the serial) before any flow runs again, so a stale handle can only meet a list taken when its
// unit had no actors, which does nothing, as the stale handle would. Records sit in a small table by the handle's
// index; a unit with more actors than a record holds is walked each time.
constexpr u32 LISTED_ACTORS = 7, LIST_RECORDS = 64;
struct KindList {
    struct Entry {
        Actor *actor;
        PxRigidDynamic *body;
    };
    UnitHandle handle = NO_UNIT_HANDLE;
    u32 count = 0;
    // 0 (which the serial never is) for a record that holds no list.
    u64 serial = 0;
    Entry entries[LISTED_ACTORS] = {};
};
// Main thread, as every node; one table per rule.
template <ActorRule RULE> KindList g_kind_lists[LIST_RECORDS];

// Fills the record with the unit's list; null, and the record left holding none, when the unit has too many.
template <ActorRule RULE>
[[gnu::noinline]] const KindList *take_kind_list(const Unit &unit, UnitHandle handle, KindList &list, u64 serial)
{
    list.serial = 0;
    if (unit.actors.size() > LISTED_ACTORS)
        return nullptr;
    u32 count = 0;
    for (Actor *actor : unit.actors) {
        PxRigidDynamic *body;
        if (actor && follows<RULE>(*actor, body))
            list.entries[count++] = {actor, body};
    }
    list.handle = handle;
    list.count = count;
    list.serial = serial;
    return &list;
}

// The list of the unit whose handle slot 0 holds. Else null, with the live unit in out_unit when there is one (it
// has too many actors to keep a list: the caller walks them).
template <ActorRule RULE, class Slots>
[[gnu::always_inline]] inline const KindList *unit_kind_list(const Slots &s, const Unit *&out_unit)
{
    out_unit = nullptr;
    u8 *slot = nullptr;
    if (!s.locate(0, sizeof(UnitHandle), slot))
        return nullptr;
    const UnitHandle handle = Slots::template load<UnitHandle>(slot);
    KindList &list = g_kind_lists<RULE>[unit_handle_index(handle) % LIST_RECORDS];
    const u64 serial = actor_serial();
    if (list.handle == handle && list.serial == serial) [[likely]]
        return &list;
    const UnitManager *manager = unit_manager();
    const Unit *unit = handle != NO_UNIT_HANDLE && manager ? manager->lookup(handle) : nullptr;
    if (!unit)
        return nullptr;
    out_unit = unit;
    return take_kind_list<RULE>(*unit, handle, list, serial);
}

// Calls f(actor, its dynamic body or null) for the actor of slot 1 when it is connected (warned about when it is not
// of the rule's kind), else for each of the unit's (slot 0) actors of the kind, silently, from the unit's kept list.
// An action runs on the main thread between steps, and what it does to one actor makes or frees no actor and turns
// none kinematic, so the list stays as it is while it is walked.
template <ActorRule RULE, class Slots, class F>
void for_each_actor(const FlowInstance *instance, const Slots &s, bool warn, F &&f)
{
    if (s.connected(1, sizeof(void *))) {
        Actor *actor = flow_slot_actor(instance, s.at(1, sizeof(void *)));
        if (!actor)
            return;
        PxRigidDynamic *body;
        if (follows<RULE>(*actor, body))
            f(*actor, body);
        else if (warn && RULE != EVERY_ACTOR)
            log_warning(CATEGORY, RULE == DYNAMIC_ACTORS ? NOT_DYNAMIC : NOT_PHYSICAL);
        return;
    }
    const Unit *unit = nullptr;
    if (const KindList *list = unit_kind_list<RULE>(s, unit)) [[likely]] {
        for (const KindList::Entry *e = list->entries, *end = e + list->count; e != end; ++e)
            f(*e->actor, e->body);
        return;
    }
    if (!unit)
        return;
    for (Actor *actor : unit->actors) {
        PxRigidDynamic *body;
        if (actor && follows<RULE>(*actor, body))
            f(*actor, body);
    }
}

// body: the actor's dynamic body, never null under the rules that ask for one.
using ActorEffect = void (*)(const ValueNodeOffsets &slots, Actor &actor, PxRigidDynamic *body);

// Applies the effect to each actor of the rule and fires output event 0 whatever happened.
template <ActorRule RULE, ActorEffect EFFECT>
void actor_action(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets values = action_slots(instance, offsets, count);
    for_each_actor<RULE>(instance, values, true,
                         [&values](Actor &actor, PxRigidDynamic *body) { EFFECT(values, actor, body); });
    fire_flow_output(instance, context, 0, 1);
}

// The impulse and its point are read once for all the actors. Flattened: the slot reads, the unit's kept list and
// the check of the first output list are small next to their calls, and with them out of line the node cost a third
// more than the same impulses given to the bodies directly.
// It reads its slots from their offsets (an action routine).
[[gnu::flatten]] void add_impulse(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    u8 *at = nullptr, *point = nullptr;
    const bool impulse_given = s.locate(2, sizeof(Vector3), at);
    const bool point_given = impulse_given && s.locate(3, sizeof(Vector3), point);
    if (impulse_given && !point_given) {
        // At the centres of mass, the common case: straight to the bodies.
        const PxVec3 central(ValueNodeOffsets::load_f32(at), ValueNodeOffsets::load_f32(at + 4),
                             ValueNodeOffsets::load_f32(at + 8));
        for_each_actor<PHYSICAL_ACTORS>(instance, s, true, [&](Actor &, PxRigidDynamic *body) {
            body->addForce(central, PxForceMode::eIMPULSE, true);
        });
    } else if (impulse_given) {
        const Vector3 impulse = ValueNodeOffsets::load<Vector3>(at);
        const Vector3 position = ValueNodeOffsets::load<Vector3>(point);
        for_each_actor<PHYSICAL_ACTORS>(
            instance, s, true, [&](Actor &actor, PxRigidDynamic *) { actor.add_impulse_at(impulse, position); });
    } else {
        // Nothing to apply; a wrong kind of actor in slot 1 is still reported.
        for_each_actor<PHYSICAL_ACTORS>(instance, s, true, [](Actor &, PxRigidDynamic *) {});
    }
    fire_flow_output(instance, context, 0, 1);
}

void add_torque_impulse(const ValueNodeOffsets &s, Actor &, PxRigidDynamic *body)
{
    if (s.connected(2, sizeof(Vector3)))
        body->addTorque(flow_px(s.read<Vector3>(2)), PxForceMode::eIMPULSE, true);
}

void add_velocity(const ValueNodeOffsets &s, Actor &actor, PxRigidDynamic *)
{
    if (!s.connected(2, sizeof(Vector3)))
        return;
    const Vector3 velocity = s.read<Vector3>(2);
    if (s.connected(3, sizeof(Vector3)))
        actor.add_velocity_at(velocity, s.read<Vector3>(3));
    else
        actor.add_velocity(velocity);
}

// Kinematic bodies are never given velocities; the dynamic list keeps them for the damping setters only.
bool kinematic(const PxRigidDynamic &body)
{
    return body.getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC);
}

void set_velocity(const ValueNodeOffsets &s, Actor &, PxRigidDynamic *body)
{
    if (!kinematic(*body))
        body->setLinearVelocity(flow_px(s.read<Vector3>(2)), true);
}

void set_angular_velocity(const ValueNodeOffsets &s, Actor &, PxRigidDynamic *body)
{
    if (!kinematic(*body))
        body->setAngularVelocity(flow_px(s.read<Vector3>(2)), true);
}

void set_linear_damping(const ValueNodeOffsets &s, Actor &, PxRigidDynamic *body)
{
    body->setLinearDamping(s.read<f32>(2));
}

void set_angular_damping(const ValueNodeOffsets &s, Actor &, PxRigidDynamic *body)
{
    body->setAngularDamping(s.read<f32>(2));
}

void teleport_position(const ValueNodeOffsets &s, Actor &actor, PxRigidDynamic *)
{
    if (!actor.rigid)
        return;
    PxTransform pose = actor.rigid->getGlobalPose();
    pose.p = flow_px(s.read<Vector3>(2));
    actor.rigid->setGlobalPose(pose, true);
}

void teleport_rotation(const ValueNodeOffsets &s, Actor &actor, PxRigidDynamic *)
{
    if (!actor.rigid)
        return;
    PxTransform pose = actor.rigid->getGlobalPose();
    const Quaternion q = s.read_rotation(2);
    pose.q = PxQuat(q.x, q.y, q.z, q.w);
    actor.rigid->setGlobalPose(pose, true);
}

void set_collision_enabled(const ValueNodeOffsets &s, Actor &actor, PxRigidDynamic *)
{
    actor.set_collision_enabled(s.read_bool(2));
}

void put_to_sleep(const ValueNodeOffsets &, Actor &, PxRigidDynamic *body)
{
    body->putToSleep();
}

void wake_up(const ValueNodeOffsets &, Actor &, PxRigidDynamic *body)
{
    body->wakeUp();
}

// A body of mass m and velocity v strikes each actor and sticks. Slot 1's actor must be physical too: kinematic
// bodies are never given velocities, and nothing is logged for one.
void push_actor(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    const Vector3 v = s.read<Vector3>(2, Vector3{0.0f, 0.0f, 10.0f});
    const f32 m = s.read<f32>(3, 1.0f);
    const Vector3 p = s.read<Vector3>(4);
    const bool at_point = p.x != 0.0f || p.y != 0.0f || p.z != 0.0f;
    for_each_actor<PHYSICAL_ACTORS>(instance, s, false, [&](Actor &actor, PxRigidDynamic *rigid) {
        const Unit *unit = actor.unit;
        if (!at_point || !unit || unit->scene_graph.node_count == 0) {
            actor.push(v, m);
            return;
        }
        const f32 mass = rigid->getMass();
        const f32 share = m / (mass + m);
        if (!std::isfinite(share))
            return;
        // The point in the unit's root frame, as a row vector times the root's world matrix.
        const f32 *w = unit->scene_graph.world[0].m;
        const PxVec3 point(p.x * w[0] + p.y * w[4] + p.z * w[8] + w[12], p.x * w[1] + p.y * w[5] + p.z * w[9] + w[13],
                           p.x * w[2] + p.y * w[6] + p.z * w[10] + w[14]);
        PxRigidBodyExt::addForceAtPos(*rigid, flow_px(v) * (share * mass), point, PxForceMode::eIMPULSE, true);
    });
    fire_flow_output(instance, context, 0, 1);
}

void set_gravity(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (PhysicsWorld *physics = flow_physics_world(instance))
        physics->set_gravity(ValueNodeSlots(instance, slots, count).read<Vector3>(0));
    fire_flow_output(instance, context, 0, 1);
}

// Queries: slot 0 the actor, slot 1 the result, which starts at its default.
template <class T> void answer(FlowInstance *instance, void **slots, u32 count, const T &value)
{
    ValueNodeSlots(instance, slots, count).write(1, value);
}

Actor *queried(FlowInstance *instance, void **slots, u32 count)
{
    return flow_slot_actor(instance, slot_at(slots, count, 0));
}

// The dynamic body of slot 0's actor; a live actor of another kind is warned about.
PxRigidDynamic *queried_body(FlowInstance *instance, void **slots, u32 count)
{
    Actor *actor = queried(instance, slots, count);
    if (!actor)
        return nullptr;
    PxRigidDynamic *dynamic = actor_dynamic_body(*actor);
    if (!dynamic)
        log_warning(CATEGORY, NOT_DYNAMIC);
    return dynamic;
}

void get_position(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    Vector3 value{0.0f, 0.0f, 0.0f};
    if (Actor *actor = queried(instance, slots, count); actor && actor->rigid)
        value = flow_vector(actor->rigid->getGlobalPose().p);
    answer(instance, slots, count, value);
}

void get_rotation(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    Quaternion value = Quaternion::identity();
    if (Actor *actor = queried(instance, slots, count); actor && actor->rigid) {
        const PxQuat q = actor->rigid->getGlobalPose().q;
        value = {q.x, q.y, q.z, q.w};
    }
    answer(instance, slots, count, value);
}

template <PxVec3 (PxRigidBody::*GET)() const>
void get_body_vector(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    answer(instance, slots, count, Vector3{0.0f, 0.0f, 0.0f});
    if (PxRigidDynamic *dynamic = queried_body(instance, slots, count))
        answer(instance, slots, count, flow_vector((dynamic->*GET)()));
}

template <PxReal (PxRigidBody::*GET)() const>
void get_body_float(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    answer(instance, slots, count, 0.0f);
    if (PxRigidDynamic *dynamic = queried_body(instance, slots, count))
        answer(instance, slots, count, f32((dynamic->*GET)()));
}

// The centre of mass in the world: its local position rotated by the pose's rotation taken as a matrix with
// s = 2 / |q|^2, so that a pose whose quaternion is not of unit length still rotates without scaling.
void get_center_of_mass(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    answer(instance, slots, count, Vector3{0.0f, 0.0f, 0.0f});
    PxRigidDynamic *dynamic = queried_body(instance, slots, count);
    if (!dynamic)
        return;
    const PxVec3 c = dynamic->getCMassLocalPose().p;
    const PxTransform pose = dynamic->getGlobalPose();
    const PxQuat &q = pose.q;
    const f32 length2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    const f32 s = length2 != 0.0f ? 2.0f / length2 : 1.0f;
    const f32 xx = q.x * q.x * s, yy = q.y * q.y * s, zz = q.z * q.z * s;
    const f32 xy = q.x * q.y * s, xz = q.x * q.z * s, yz = q.y * q.z * s;
    const f32 wx = q.w * q.x * s, wy = q.w * q.y * s, wz = q.w * q.z * s;
    const Vector3 world{(1.0f - yy - zz) * c.x + (xy - wz) * c.y + (xz + wy) * c.z + pose.p.x,
                        (xy + wz) * c.x + (1.0f - xx - zz) * c.y + (yz - wx) * c.z + pose.p.y,
                        (xz - wy) * c.x + (yz + wx) * c.y + (1.0f - xx - yy) * c.z + pose.p.z};
    answer(instance, slots, count, world);
}

void get_unit(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const Actor *actor = queried(instance, slots, count);
    answer(instance, slots, count, actor && actor->unit ? u32(actor->unit->handle) : 0u);
}

using ActorTest = bool (*)(const Actor &actor);

bool collision_enabled(const Actor &actor)
{
    return actor.is_collision_enabled();
}
bool dynamic(const Actor &actor)
{
    return actor_dynamic_body(actor) != nullptr;
}
bool sleeping(const Actor &actor)
{
    const PxRigidDynamic *body = actor_dynamic_body(actor);
    return body && body->isSleeping();
}

template <ActorTest TEST> void actor_test(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const Actor *actor = queried(instance, slots, count);
    answer(instance, slots, count, actor && TEST(*actor) ? 1u : 0u);
}

} // namespace physics_actor_nodes_detail

void register_physics_actor_nodes()
{
    namespace d = physics_actor_nodes_detail;
    namespace t = physics_node_types;
    set_flow_node_action(t::ADD_ACTOR_IMPULSE, d::add_impulse);
    set_flow_node_action(t::ADD_ACTOR_TORQUE_IMPULSE, d::actor_action<d::PHYSICAL_ACTORS, d::add_torque_impulse>);
    set_flow_node_action(t::ADD_ACTOR_VELOCITY, d::actor_action<d::PHYSICAL_ACTORS, d::add_velocity>);
    set_flow_node_action(t::PUSH_ACTOR, d::push_actor);
    set_flow_node_action(t::SET_ACTOR_VELOCITY, d::actor_action<d::DYNAMIC_ACTORS, d::set_velocity>);
    set_flow_node_action(t::SET_ACTOR_ANGULAR_VELOCITY, d::actor_action<d::DYNAMIC_ACTORS, d::set_angular_velocity>);
    set_flow_node_action(t::SET_ACTOR_LINEAR_DAMPING, d::actor_action<d::DYNAMIC_ACTORS, d::set_linear_damping>);
    set_flow_node_action(t::SET_ACTOR_ANGULAR_DAMPING, d::actor_action<d::DYNAMIC_ACTORS, d::set_angular_damping>);
    set_flow_node_action(t::TELEPORT_ACTOR_POSITION, d::actor_action<d::EVERY_ACTOR, d::teleport_position>);
    set_flow_node_action(t::TELEPORT_ACTOR_ROTATION, d::actor_action<d::EVERY_ACTOR, d::teleport_rotation>);
    set_flow_node_action(t::SET_ACTOR_COLLISION_ENABLED, d::actor_action<d::EVERY_ACTOR, d::set_collision_enabled>);
    set_flow_node_action(t::PUT_ACTOR_TO_SLEEP, d::actor_action<d::PHYSICAL_ACTORS, d::put_to_sleep>);
    set_flow_node_action(t::WAKE_ACTOR_UP, d::actor_action<d::PHYSICAL_ACTORS, d::wake_up>);
    set_flow_node_trigger(t::SET_PHYSICS_GRAVITY, d::set_gravity);

    set_flow_node_trigger(t::GET_ACTOR_POSITION, d::get_position);
    set_flow_node_trigger(t::GET_ACTOR_ROTATION, d::get_rotation);
    set_flow_node_trigger(t::GET_ACTOR_VELOCITY, d::get_body_vector<&PxRigidBody::getLinearVelocity>);
    set_flow_node_trigger(t::GET_ACTOR_ANGULAR_VELOCITY, d::get_body_vector<&PxRigidBody::getAngularVelocity>);
    set_flow_node_trigger(t::GET_ACTOR_CENTER_OF_MASS, d::get_center_of_mass);
    set_flow_node_trigger(t::GET_ACTOR_LINEAR_DAMPING, d::get_body_float<&PxRigidBody::getLinearDamping>);
    set_flow_node_trigger(t::GET_ACTOR_ANGULAR_DAMPING, d::get_body_float<&PxRigidBody::getAngularDamping>);
    set_flow_node_trigger(t::GET_ACTOR_UNIT, d::get_unit);
    set_flow_node_trigger(t::IS_ACTOR_COLLISION_ENABLED, d::actor_test<d::collision_enabled>);
    set_flow_node_trigger(t::IS_ACTOR_DYNAMIC, d::actor_test<d::dynamic>);
    set_flow_node_trigger(t::IS_ACTOR_STATIC, d::actor_test<actor_is_static>);
    set_flow_node_trigger(t::IS_ACTOR_KINEMATIC, d::actor_test<actor_is_kinematic>);
    set_flow_node_trigger(t::IS_ACTOR_PHYSICAL, d::actor_test<actor_is_physical>);
    set_flow_node_trigger(t::IS_ACTOR_SLEEPING, d::actor_test<d::sleeping>);
}

void register_physics_nodes()
{
    register_physics_actor_nodes();
    register_physics_mover_nodes();
    register_physics_event_nodes();
}

void unregister_physics_nodes() {}

} // namespace ironfern
