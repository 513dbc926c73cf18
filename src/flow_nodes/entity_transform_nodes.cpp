/*
 * Reads and writes an entity's position and rotation, local or world, from flow graph nodes, and
 * looks up the unit behind an entity. Slot 0 holds the entity and slot 1 the value, which getters
 * fill and setters consume. The pose nodes share two templates chosen by Pose, and both go through
 * transform_instance, which turns the entity into a component index and logs when it can't.
 * Getters write a default before the lookup, so a failure still leaves a defined result; setters
 * fire their output only after the change is made. The registration function at the end ties these
 * functions to node type ids.
 */
#include "entity/transform_component.h"
#include "flow_nodes/entity_nodes.h"
#include "flow_nodes/flow_slot_bounds.h"
#include "foundation/log.h"
#include "world/unit_component.h"
#include "world/world.h"

namespace ironfern {
namespace entity_transform_nodes_detail {

// The values index POSE_TEXT, so the two must keep the same order: WorldPosition is 2 and picks
// "world position".
enum class Pose : u32 { LocalPosition, LocalRotation, WorldPosition, WorldRotation };
const char *const POSE_TEXT[] = {"local position", "local rotation", "world position", "world rotation"};

// Separates Vector3 poses from Quaternion poses; the templates use it to choose the default value
// and the slot size.
constexpr bool is_position(Pose pose) { return pose == Pose::LocalPosition || pose == Pose::WorldPosition; }

World *world_of(const FlowInstance *instance)
{
    // Null when the instance or its context is missing, which callers then handle like a missing
    // component.
    return instance && instance->context ? instance->context->world : nullptr;
}

// The transform instance of the entity in the flow's world (0 with the message when there is none).
u32 transform_instance(const FlowInstance *instance, void **slots, const char *verb, Pose pose,
                       TransformComponent *&out_transforms)
{
    const Entity entity = read_flow_slot<u32>(slots[0]);
    // This exit leaves out_transforms unset, so callers must test the returned index before using
    // the pointer.
    if (!slots[0] || entity == NO_ENTITY) {
        log_error("Flow", format_message("Trying to %s %s on invalid entity", verb, POSE_TEXT[u32(pose)]));
        return 0;
    }
    World *world = world_of(instance);
    out_transforms =
        world ? static_cast<TransformComponent *>(world->component_manager(World::TRANSFORM_COMPONENT)) : nullptr;
    // Index 0 means not found, and a missing world ends here too, with the same message as a
    // missing component.
    const u32 found = out_transforms ? out_transforms->lookup(entity, 0) : 0;
    if (found == 0)
        log_error("Flow", format_message("Trying to %s %s on entity with no transform component", verb,
                                         POSE_TEXT[u32(pose)]));
    return found;
}

template <Pose POSE> void get_pose(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count < 2)
        return;
    // Zero or identity goes out first, so the early return below cannot leave a value from an
    // earlier run in the slot.
    if (is_position(POSE))
        write_wide_flow_slot(instance, slots[1], Vector3{0.0f, 0.0f, 0.0f});
    else
        write_wide_flow_slot(instance, slots[1], Quaternion::identity());
    TransformComponent *transforms = nullptr;
    const u32 at = transform_instance(instance, slots, "get", POSE, transforms);
    if (at == 0)
        return;
    switch (POSE) {
    case Pose::LocalPosition: write_wide_flow_slot(instance, slots[1], transforms->local(at).position); break;
    case Pose::LocalRotation:
        // The local pose keeps its rotation as a 3x3 matrix while flow slots carry quaternions, so
        // it is converted here and back again in set_pose.
        write_wide_flow_slot(instance, slots[1], Matrix3x3::to_quaternion(transforms->local(at).rotation));
        break;
    case Pose::WorldPosition: {
        const Matrix4x4 &m = transforms->world(at);
        // Elements 12 to 14 of the flat matrix are the translation.
        write_wide_flow_slot(instance, slots[1], Vector3{m.m[12], m.m[13], m.m[14]});
        break;
    }
    case Pose::WorldRotation:
        write_wide_flow_slot(instance, slots[1], Matrix4x4::rotation(transforms->world(at)));
        break;
    }
}

template <Pose POSE> void set_pose(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const u32 bytes = is_position(POSE) ? sizeof(Vector3) : sizeof(Quaternion);
    if (count < 2)
        return;
    TransformComponent *transforms = nullptr;
    const u32 at = transform_instance(instance, slots, "set", POSE, transforms);
    // On either failure nothing is changed and the output stays silent, so nodes wired after this
    // one do not run.
    if (at == 0 || !flow_slot_fits(instance, slots[1], bytes))
        return;
    const Vector3 position = read_flow_slot<Vector3>(slots[1]);
    const Quaternion rotation = read_flow_slot<Quaternion>(slots[1]);
    switch (POSE) {
    case Pose::LocalPosition:
        transforms->local(at).position = position;
        // The local pose was edited in place, so the world transforms must be recomputed or they
        // would still reflect the old one.
        transforms->update_world_transforms(at);
        break;
    case Pose::LocalRotation:
        transforms->local(at).rotation = Matrix3x3::from_quaternion(rotation);
        transforms->update_world_transforms(at);
        break;
    case Pose::WorldPosition:
        // set_world_pose takes both halves, so the current world rotation is passed back in and
        // only the position changes.
        transforms->set_world_pose(at, Matrix4x4::rotation(transforms->world(at)), position);
        break;
    case Pose::WorldRotation: {
        const Matrix4x4 &m = transforms->world(at);
        // The mirror case: the current translation is kept while the rotation is replaced.
        transforms->set_world_pose(at, rotation, Vector3{m.m[12], m.m[13], m.m[14]});
        break;
    }
    }
    fire_flow_output(instance, context, 0, 1);
}

void get_unit(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count < 2)
        return;
    // Written before any check that can fail, so a failed lookup yields 0 rather than the previous
    // unit.
    write_flow_slot<u32>(slots[1], 0);
    const Entity entity = read_flow_slot<u32>(slots[0]);
    if (!slots[0] || entity == NO_ENTITY) {
        log_error("Flow", "Trying to get unit on invalid entity");
        return;
    }
    World *world = world_of(instance);
    auto *units = world ? static_cast<UnitComponent *>(world->component_manager(World::UNIT_COMPONENT)) : nullptr;
    const u32 at = units ? units->lookup(entity, 0) : 0;
    if (at == 0) {
        log_error("Flow", "Trying to get unit on entity with no unit component");
        return;
    }
    write_flow_slot<u32>(slots[1], units->unit(at));
}

} // namespace entity_transform_nodes_detail

void register_entity_transform_nodes()
{
    namespace d = entity_transform_nodes_detail;
    namespace t = entity_node_types;
    // Each instantiation is a separate function with its pose fixed at compile time, so the
    // trigger needs no extra data to know which pose it serves.
    set_flow_node_trigger(t::GET_ENTITY_LOCAL_POSITION, d::get_pose<d::Pose::LocalPosition>);
    set_flow_node_trigger(t::GET_ENTITY_LOCAL_ROTATION, d::get_pose<d::Pose::LocalRotation>);
    set_flow_node_trigger(t::GET_ENTITY_WORLD_POSITION, d::get_pose<d::Pose::WorldPosition>);
    set_flow_node_trigger(t::GET_ENTITY_WORLD_ROTATION, d::get_pose<d::Pose::WorldRotation>);
    set_flow_node_trigger(t::SET_ENTITY_LOCAL_POSITION, d::set_pose<d::Pose::LocalPosition>);
    set_flow_node_trigger(t::SET_ENTITY_LOCAL_ROTATION, d::set_pose<d::Pose::LocalRotation>);
    set_flow_node_trigger(t::SET_ENTITY_WORLD_POSITION, d::set_pose<d::Pose::WorldPosition>);
    set_flow_node_trigger(t::SET_ENTITY_WORLD_ROTATION, d::set_pose<d::Pose::WorldRotation>);
    set_flow_node_trigger(t::GET_ENTITY_UNIT, d::get_unit);
}

} // namespace ironfern
