/*
 * Lets flow graphs read and change the transforms of a unit's scene graph nodes. The getters share
 * node_getter, which finds the unit and the node, reads one value and writes it, or a fallback, to
 * the output slot. The setters store a new local transform, have the unit marked for update, and
 * in most cases teleport its actors when a slot asks for it. They then fire their flow output,
 * whether or not there was a unit to change. register_unit_transform_nodes ties the functions to
 * their node types.
 */
#include "flow_nodes/unit_node_slots.h"
#include "flow_nodes/unit_nodes.h"

#include "scene/local_transform.h"
#include "scene/matrix_product.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/world.h"

namespace ironfern {
namespace unit_transform_nodes_detail {

// An index past the node's slot count gives null instead of a read beyond the array: with count 3,
// index 3 is null.
void *slot_of(void **slots, u32 count, u32 i) { return i < count ? slots[i] : nullptr; }

// The node an IdString64 slot names (its upper 32 bits); the root when absent or not in the graph.
u32 node_of(const FlowInstance *instance, const Unit &unit, void *slot)
{
    u64 id = 0;
    if (!read_flow_slot_id64(instance, slot, id))
        return 0;
    // The node name is the upper half of the 64-bit id: 0x1122334455667788 looks up 0x11223344.
    const i32 index = unit.scene_graph.node_index(IdString32::from_id(u32(id >> 32)));
    // An unknown name falls back to node 0, so a setter given a name the graph lacks changes the
    // root and with it the whole unit.
    return index < 0 || u32(index) >= unit.scene_graph.node_count ? 0 : u32(index);
}

// Row-major a times b, element (r, c) at 3 * r + c: out.m[5] is row 1 of a against column 2 of b.
// The sum is built in a separate matrix, so a caller may assign the result to one of its operands.
Matrix3x3 product(const Matrix3x3 &a, const Matrix3x3 &b)
{
    Matrix3x3 out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out.m[3 * r + c] = a.m[3 * r] * b.m[c] + a.m[3 * r + 1] * b.m[3 + c] + a.m[3 * r + 2] * b.m[6 + c];
    return out;
}

// A direct write to scene_graph.local tells nobody about the change. Code that makes one has to
// call this afterwards, so that the node is marked dirty and the unit is queued for the world's
// update.
void mark_changed(Unit &unit, u32 node)
{
    unit.scene_graph.mark_dirty(node);
    unit.world().queue_unit_update(&unit, 5);
}

// The slot is read as a 32-bit flag, where zero means no teleport. The setters call this last,
// once the new transform is stored.
void teleport(Unit &unit, void *slot)
{
    if (read_flow_slot<u32>(slot) != 0)
        unit.teleport_actors();
}

// Getters: slot 0 the unit, slot 1 the node, slot 2 the value.
template <class T, class Read> void node_getter(FlowInstance *instance, void **slots, u32 count, T fallback, Read read)
{
    T value = fallback;
    Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr;
    if (unit)
        value = read(*unit, node_of(instance, *unit, slot_of(slots, count, 1)));
    // The write stands outside the unit check, so a missing unit puts the fallback in the slot
    // rather than leaving an earlier result there.
    write_wide_flow_slot(instance, slot_of(slots, count, 2), value);
}

void get_node_local_position(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    node_getter(instance, slots, count, Vector3{0, 0, 0},
                [](Unit &unit, u32 node) { return unit.scene_graph.local[node].position; });
}

void get_node_local_rotation(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    // The fallback is the identity, not four zeros, so later nodes still receive a valid rotation.
    node_getter(instance, slots, count, Quaternion::identity(), [](Unit &unit, u32 node) {
        // Local rotations are stored as 3x3 matrices, hence the conversion on each read.
        return Matrix3x3::to_quaternion(unit.scene_graph.local[node].rotation);
    });
}

void get_node_local_scale(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    // Without a unit the scale reads as zero, not one.
    node_getter(instance, slots, count, Vector3{0, 0, 0},
                [](Unit &unit, u32 node) { return unit.scene_graph.local[node].scale; });
}

void get_node_world_position(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    node_getter(instance, slots, count, Vector3{0, 0, 0}, [](Unit &unit, u32 node) {
        const Matrix4x4 &m = unit.scene_graph.world[node];
        // The translation is the fourth row of the matrix, elements 12 to 14. The matrix is taken
        // as last stored: no update is requested first, so a local change that is still only
        // queued need not show here.
        return Vector3{m.m[12], m.m[13], m.m[14]};
    });
}

void get_node_world_rotation(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    node_getter(instance, slots, count, Quaternion::identity(),
                [](Unit &unit, u32 node) { return Matrix4x4::rotation(unit.scene_graph.world[node]); });
}

void set_node_local_position(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    // The count is tested before slots[0] is touched. Slot 1 holds the position, slot 2 the node
    // and slot 3 the teleport flag; the order differs between the setters, so slot numbers cannot
    // be copied from one to another.
    if (Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr) {
        const u32 node = node_of(instance, *unit, slot_of(slots, count, 2));
        // Set to zero beforehand because the result of the read below is not checked.
        Vector3 position{0, 0, 0};
        read_wide_flow_slot(instance, slot_of(slots, count, 1), position);
        unit->scene_graph.local[node].position = position;
        mark_changed(*unit, node);
        teleport(*unit, slot_of(slots, count, 3));
    }
    // Fired outside the unit check, so the graph's chain goes on even when nothing was changed.
    fire_flow_output(instance, context, 0, 1);
}

void set_node_local_rotation(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    // The unit comes last here, in slot 3, which is why four slots are required; the rotation is
    // slot 0, the node slot 1 and the teleport flag slot 2.
    if (Unit *unit = count >= 4 ? flow_slot_unit(slots[3]) : nullptr) {
        const u32 node = node_of(instance, *unit, slot_of(slots, count, 1));
        Quaternion rotation = Quaternion::identity();
        read_wide_flow_slot(instance, slot_of(slots, count, 0), rotation);
        unit->scene_graph.local[node].rotation = Matrix3x3::from_quaternion(rotation);
        mark_changed(*unit, node);
        teleport(*unit, slot_of(slots, count, 2));
    }
    fire_flow_output(instance, context, 0, 1);
}

void set_node_local_scale(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr) {
        const u32 node = node_of(instance, *unit, slot_of(slots, count, 2));
        // Works on a copy of the whole transform, so position and rotation are handed back to
        // set_local unchanged. This setter goes through set_local instead of writing in place and
        // calling mark_changed.
        LocalTransform local = unit->scene_graph.local[node];
        local.scale = {0, 0, 0};
        read_wide_flow_slot(instance, slot_of(slots, count, 1), local.scale);
        unit->set_local(node, local);
        teleport(*unit, slot_of(slots, count, 3));
    }
    fire_flow_output(instance, context, 0, 1);
}

// Adds a fixed offset (slot 2) and a velocity times the frame's delta time (slot 3) to the local
// position. Both may apply in one call: x = 1 with offset 2, velocity 3 and a delta of 0.5 ends at
// 1 + 2 + 1.5 = 4.5.
void move_node(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr) {
        const u32 node = node_of(instance, *unit, slot_of(slots, count, 1));
        Vector3 &position = unit->scene_graph.local[node].position;
        // Left unset on purpose: it is used only if the read succeeds, as is the velocity below.
        Vector3 offset;
        if (read_wide_flow_slot(instance, slot_of(slots, count, 2), offset))
            position = {position.x + offset.x, position.y + offset.y, position.z + offset.z};
        Vector3 velocity;
        if (read_wide_flow_slot(instance, slot_of(slots, count, 3), velocity)) {
            const f32 dt = unit->world().delta_time();
            position = {position.x + dt * velocity.x, position.y + dt * velocity.y, position.z + dt * velocity.z};
        }
        mark_changed(*unit, node);
        teleport(*unit, slot_of(slots, count, 4));
    }
    fire_flow_output(instance, context, 0, 1);
}

// Applies a fixed rotation (slot 2), then an angular velocity (slot 3). Matrix rows are the
// rotated axes, so the new factor on the left acts before the existing rotation, which turns the
// node about its own axes rather than its parent's.
void rotate_node(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr) {
        const u32 node = node_of(instance, *unit, slot_of(slots, count, 1));
        Matrix3x3 &rotation = unit->scene_graph.local[node].rotation;
        Quaternion fixed;
        if (read_wide_flow_slot(instance, slot_of(slots, count, 2), fixed))
            rotation = product(Matrix3x3::from_quaternion(fixed), rotation);
        Vector3 angular;
        if (read_wide_flow_slot(instance, slot_of(slots, count, 3), angular)) {
            const f32 dt = unit->world().delta_time();
            // The angular velocity is in degrees per unit of delta time: 90 about z with a delta
            // of 0.5 gives a step of 45 degrees.
            const Quaternion step = Quaternion::from_euler_degrees({dt * angular.x, dt * angular.y, dt * angular.z});
            rotation = product(Matrix3x3::from_quaternion(step), rotation);
        }
        mark_changed(*unit, node);
        teleport(*unit, slot_of(slots, count, 4));
    }
    fire_flow_output(instance, context, 0, 1);
}

void set_unit_world_pose(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr;
    Matrix4x4 pose;
    // An empty scene graph has no root to write to, and without a readable pose there is nothing
    // to store; in both cases the unit stays as it is.
    if (unit && unit->scene_graph.node_count != 0 && read_wide_flow_slot(instance, slot_of(slots, count, 1), pose)) {
        // When the instance belongs to a level, the pose counts as relative to that level and is
        // combined with the level's pose; otherwise it is used as given.
        if (const Level *level = instance->context ? instance->context->level : nullptr) {
            // A separate output keeps the product from overwriting an input while it is still
            // being read.
            Matrix4x4 placed;
            matrix_product(pose.m, level->pose().m, placed.m);
            pose = placed;
        }
        // Node 0 is the root, so its local transform carries the pose of the whole unit. There is
        // no teleport slot on this node.
        unit->scene_graph.local[0] = LocalTransform::from_matrix(pose);
        mark_changed(*unit, 0);
    }
    fire_flow_output(instance, context, 0, 1);
}

void update_unit(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (Unit *unit = count >= 1 ? flow_slot_unit(slots[0]) : nullptr)
        unit->world().update_unit(unit);
    fire_flow_output(instance, context, 0, 1);
}

} // namespace unit_transform_nodes_detail

// A new node type needs its function above and a line here that pairs it with its type id.
void register_unit_transform_nodes()
{
    namespace d = unit_transform_nodes_detail;
    namespace t = unit_node_types;
    set_flow_node_trigger(t::GET_NODE_LOCAL_POSITION, d::get_node_local_position);
    set_flow_node_trigger(t::GET_NODE_LOCAL_ROTATION, d::get_node_local_rotation);
    set_flow_node_trigger(t::GET_NODE_LOCAL_SCALE, d::get_node_local_scale);
    set_flow_node_trigger(t::GET_NODE_WORLD_POSITION, d::get_node_world_position);
    set_flow_node_trigger(t::GET_NODE_WORLD_ROTATION, d::get_node_world_rotation);
    set_flow_node_trigger(t::SET_NODE_LOCAL_POSITION, d::set_node_local_position);
    set_flow_node_trigger(t::SET_NODE_LOCAL_ROTATION, d::set_node_local_rotation);
    set_flow_node_trigger(t::SET_NODE_LOCAL_SCALE, d::set_node_local_scale);
    set_flow_node_trigger(t::MOVE_NODE, d::move_node);
    set_flow_node_trigger(t::ROTATE_NODE, d::rotate_node);
    set_flow_node_trigger(t::SET_UNIT_WORLD_POSE, d::set_unit_world_pose);
    set_flow_node_trigger(t::UPDATE_UNIT, d::update_unit);
}

} // namespace ironfern
