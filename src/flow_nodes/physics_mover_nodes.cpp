/*
 * Lets flow graphs drive and read a unit's mover and cast rays into the physics scene. Each
 * callback reads its inputs from the node's slots, acts on the mover or physics world it finds,
 * and writes results back into later slots of the same node. The three mover actions and the ray
 * cast then fire an output, even when an input was missing and nothing was done, so the flow goes
 * on; the queries only write slots. Nothing is kept between runs, and the registration at the end
 * ties each callback to its node type.
 */
#include "flow_nodes/physics_node_objects.h"
#include "flow_nodes/physics_nodes.h"
#include "flow_nodes/unit_node_slots.h"
#include "flow_nodes/value_node_slots.h"

#include "foundation/temp_allocator.h"
#include "physics/mover.h"
#include "physics/physics_properties.h"
#include "physics/scene_query.h"
#include "world/unit.h"

#include <cmath>

namespace ironfern {
namespace physics_mover_nodes_detail {

// The node's mover: slot 1's when connected (null when it holds none or a dead one), else the current mover of
// slot 0's unit.
Mover *node_mover(const FlowInstance *instance, void **slots, u32 count)
{
    void *mover_slot = count > 1 ? slots[1] : nullptr;
    if (flow_object_slot_connected(instance, mover_slot))
        return flow_slot_mover(instance, mover_slot);
    // Reached only when slot 1 is unconnected: a connected slot with a dead mover gives null and
    // does not fall back to the unit.
    const Unit *unit = count > 0 ? flow_slot_unit(slots[0]) : nullptr;
    return unit ? unit->current_mover : nullptr;
}

void move_mover(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    Mover *mover = node_mover(instance, slots, count);
    World *world = instance->context ? instance->context->world : nullptr;
    // The size makes the slot count as connected only if a whole Vector3 fits there. The world is
    // needed for its frame time, which move takes along with the vector.
    if (mover && world && s.connected(2, sizeof(Vector3)))
        mover->move(s.read<Vector3>(2), world->delta_time());
    fire_flow_output(instance, context, 0, 1);
}

// No time step takes part here, unlike in move_mover. An unconnected slot 2 leaves the mover where
// it is.
void set_mover_position(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    Mover *mover = node_mover(instance, slots, count);
    if (mover && s.connected(2, sizeof(Vector3)))
        mover->set_position(s.read<Vector3>(2));
    fire_flow_output(instance, context, 0, 1);
}

void set_mover_max_slope_angle(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    Mover *mover = node_mover(instance, slots, count);
    if (mover && s.connected(2))
        mover->set_max_slope_angle(s.read<f32>(2));
    fire_flow_output(instance, context, 0, 1);
}

using MoverRead = void (*)(const ValueNodeSlots &s, const Mover *mover);

// Query nodes: each writes its defaults for a missing mover.
template <MoverRead READ> void mover_query(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    // The reader is a template argument, so each query becomes a plain function with the signature
    // the node table takes, and the mover look-up is written once.
    READ(ValueNodeSlots(instance, slots, count), node_mover(instance, slots, count));
}

void position(const ValueNodeSlots &s, const Mover *mover)
{
    s.write(2, mover ? mover->position() : Vector3{0.0f, 0.0f, 0.0f});
}

void centre(const ValueNodeSlots &s, const Mover *mover)
{
    // The centre comes as a PhysX vector and is converted to the Vector3 that flow slots hold.
    s.write(2, mover ? flow_vector(mover->centre()) : Vector3{0.0f, 0.0f, 0.0f});
}

void radius(const ValueNodeSlots &s, const Mover *mover)
{
    s.write(2, mover ? mover->radius() : 0.0f);
}

void max_slope_angle(const ValueNodeSlots &s, const Mover *mover)
{
    s.write(2, mover ? mover->max_slope_angle() : 0.0f);
}

void collisions(const ValueNodeSlots &s, const Mover *mover)
{
    // Without a mover all three answers are written as false, so no slot keeps the result of an
    // earlier run.
    s.write_bool(2, mover && mover->collides_up());
    s.write_bool(3, mover && mover->collides_down());
    s.write_bool(4, mover && mover->collides_sides());
}

void standing_frames(const ValueNodeSlots &s, const Mover *mover)
{
    // The count goes out as a float, which holds whole numbers exactly up to 16777216.
    s.write(2, mover ? f32(mover->standing_frames()) : 0.0f);
}

void flying_frames(const ValueNodeSlots &s, const Mover *mover)
{
    s.write(2, mover ? f32(mover->flying_frames()) : 0.0f);
}

void colliding_actor(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    void *out = count > 2 ? slots[2] : nullptr;
    // Cleared first, so that a missing mover leaves null and not the actor of an earlier run.
    write_flow_object(instance, out, nullptr);
    if (const Mover *mover = node_mover(instance, slots, count))
        write_flow_object(instance, out, mover->actor_colliding_down());
}

void mover_unit(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    // Slot 0 is the mover itself here, not a unit as in the other mover nodes, so node_mover does
    // not fit and the result goes to slot 1. A mover without a unit gives handle 0.
    const Mover *mover = count > 0 ? flow_slot_mover(instance, slots[0]) : nullptr;
    const Unit *unit = mover ? mover->unit() : nullptr;
    ValueNodeSlots(instance, slots, count).write<u32>(1, unit ? u32(unit->handle) : 0u);
}

// The default filter of a ray: of no type, meeting every type.
constexpr u64 RAY_IS = 0;
// The largest finite f32, used as the range when slot 4 is unconnected.
constexpr f32 LONGEST_RAY = 3.4028235e38f;
constexpr f64 SHORTEST_DIRECTION = 0.0001;

// Covers slots 5 to 8; the caller clears the unit handle in 9 and the actor in 10 itself.
void write_miss(const ValueNodeSlots &s)
{
    s.write_bool(5, false);
    s.write(6, Vector3{0.0f, 0.0f, 0.0f});
    s.write(7, 0.0f);
    s.write(8, Vector3{0.0f, 0.0f, 0.0f});
}

// The closest blocking hit along the ray. A direction too short to normalise casts nothing: the physics world would
// refuse the zero vector anyway. Flattened, as the impulse node: the slot writes and reads around the cast are a few
// instructions each, less than their calls.
[[gnu::flatten]] void physics_raycast(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    // The outputs get their miss values before any test, so every path that casts nothing or hits
    // nothing leaves a complete answer.
    write_miss(s);
    s.write<u32>(9, 0u);
    write_flow_object(instance, s.at(10, sizeof(void *)), nullptr);
    PhysicsWorld *physics = flow_physics_world(instance);
    const Vector3 d = s.read<Vector3>(3);
    // A direction of unit length (the common case) is cast as it is: dividing by 1 would change nothing.
    const f64 square = f64(d.x) * d.x + f64(d.y) * d.y + f64(d.z) * d.z;
    // Exact equality is enough, since a near miss is just normalised: (0, 3, 4) gives square 25
    // and length 5, and is cast as (0, 0.6, 0.8). The sum is in f64, where squares of finite f32
    // values cannot overflow.
    const bool unit = square == 1.0;
    const f64 length = unit ? 1.0 : std::sqrt(square);
    const f32 range = s.read<f32>(4, LONGEST_RAY);
    // Origin and direction must both be connected, and a range of zero or less casts nothing. A
    // NaN length or range fails its comparison and casts nothing either.
    if (physics && s.connected(2, sizeof(Vector3)) && s.connected(3, sizeof(Vector3)) && length >= SHORTEST_DIRECTION &&
        range > 0.0f) {
        Ray ray;
        ray.origin = s.read<Vector3>(2);
        ray.direction = unit ? d : Vector3{f32(d.x / length), f32(d.y / length), f32(d.z / length)};
        ray.length = range;
        QueryFilter filter;
        filter.types = s.connected(0) ? s.read<u32>(0) : 3u;
        filter.is = RAY_IS;
        filter.collides_with = QueryFilter::EVERY_TYPE;
        u32 name = 0;
        // A name that is found replaces both masks but leaves the types from slot 0. An
        // unconnected or unknown name keeps the defaults set above.
        if (read_flow_slot_name(instance, s.at(1, sizeof(FlowString)), name))
            if (const CollisionFilter *named = find_collision_filter(name)) {
                filter.is = named->is;
                filter.collides_with = named->collides_with;
            }
        // Declared before the result that is built on it, so it is destroyed after it.
        TempAllocator scratch;
        RaycastResult result(scratch);
        RaycastCache cache;
        physics->raycast_closest(ray, filter, cache, result);
        if (result.hit) {
            // If the handle resolves to no actor, the hit still counts: position, distance and
            // normal are written, with a null actor and unit handle 0.
            Actor *actor = physics->resolve_actor_handle(result.closest.actor);
            s.write_bool(5, true);
            write_flow_object(instance, s.at(10, sizeof(void *)), actor);
            s.write(6, result.closest.position);
            s.write(7, result.closest.distance);
            s.write(8, result.closest.normal);
            s.write<u32>(9, actor && actor->unit ? u32(actor->unit->handle) : 0u);
        }
    }
    fire_flow_output(instance, context, 0, 1);
}

} // namespace physics_mover_nodes_detail

void register_physics_mover_nodes()
{
    namespace d = physics_mover_nodes_detail;
    namespace t = physics_node_types;
    set_flow_node_trigger(t::MOVE_MOVER, d::move_mover);
    set_flow_node_trigger(t::SET_MOVER_POSITION, d::set_mover_position);
    set_flow_node_trigger(t::SET_MOVER_MAX_SLOPE_ANGLE, d::set_mover_max_slope_angle);
    set_flow_node_trigger(t::GET_MOVER_POSITION, d::mover_query<d::position>);
    set_flow_node_trigger(t::GET_MOVER_CENTER, d::mover_query<d::centre>);
    set_flow_node_trigger(t::GET_MOVER_RADIUS, d::mover_query<d::radius>);
    set_flow_node_trigger(t::GET_MOVER_MAX_SLOPE_ANGLE, d::mover_query<d::max_slope_angle>);
    set_flow_node_trigger(t::GET_MOVER_COLLISIONS, d::mover_query<d::collisions>);
    set_flow_node_trigger(t::GET_MOVER_STANDING_FRAMES, d::mover_query<d::standing_frames>);
    set_flow_node_trigger(t::GET_MOVER_FLYING_FRAMES, d::mover_query<d::flying_frames>);
    // Not a mover_query, because writing an object slot needs the instance, which a MoverRead is
    // not given.
    set_flow_node_trigger(t::GET_MOVER_COLLIDING_ACTOR, d::colliding_actor);
    set_flow_node_trigger(t::GET_MOVER_UNIT, d::mover_unit);
    set_flow_node_trigger(t::PHYSICS_RAYCAST, d::physics_raycast);
}

} // namespace ironfern
