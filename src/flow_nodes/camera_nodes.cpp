/*
 * Action routines that read, project through and change the cameras a graph selects. Each one
 * resolves its slots from byte offsets, picks cameras by slot 1 or else by the unit in slot 0, and
 * takes its further inputs from slot 2 on. Readers and projections use the first camera and write
 * their answer to the slots behind the inputs. Setters change every selected camera and then fire
 * output event 0, whether or not a camera was found; those that move a camera also mark its scene
 * graph node dirty and queue the unit for an update.
 */
#include "flow_nodes/application_nodes.h"
#include "flow_nodes/render_node_objects.h"
#include "flow_nodes/render_nodes.h"
#include "flow_nodes/unit_node_slots.h"

#include <cmath>

namespace ironfern {
namespace camera_nodes_detail {

constexpr u32 VEC = sizeof(Vector3), QUAT = sizeof(Quaternion), POINTER = sizeof(void *);

// Calls f(camera) for the selection: the live camera of slot 1 when it is connected (nothing when it holds null or
// a dead camera; the unit is then not consulted), else every camera of the unit. A reader stops after the first.
template <class Slots, class Owner, class F>
void for_each_camera(const FlowInstance *instance, const ValueSlotAccess<Slots> &s, const Owner *unit, F &&f)
{
    // A connected slot 1 settles the selection even when its camera is dead: falling through to
    // the unit would change cameras the graph did not name.
    if (s.connected(1, POINTER)) {
        if (Camera *camera = live_camera(instance, object_slot_pointer(s, 1)))
            f(*camera);
        return;
    }
    // The setters hand over a unit or memo that may be null, so cameras_of has to cope with null.
    const RenderObjectRange<Camera> cameras = cameras_of(unit);
    // Null entries are skipped without ending the walk; it ends early only when f returns false.
    for (u32 i = 0; i < cameras.count; ++i)
        if (Camera *camera = cameras.begin[i]; camera && !f(*camera))
            return;
}

template <class Slots> Unit *slot_unit(const ValueSlotAccess<Slots> &s)
{
    return slot_0_unit(s);
}

// The first camera of the selection, or null.
template <class Slots> Camera *first_camera(const FlowInstance *instance, const ValueSlotAccess<Slots> &s)
{
    // Same precedence as for_each_camera: a dead camera in slot 1 gives null, not the unit's first
    // camera.
    if (s.connected(1, POINTER)) [[unlikely]]
        return live_camera(instance, object_slot_pointer(s, 1));
    // The memo already holds the first camera, so a reader need not walk the unit's camera list.
    const UnitObjectsMemo *unit = slot_0_objects(s);
    return unit ? unit->first_camera : nullptr;
}

// The projection nodes share this size, so screen coordinates from one of them can be fed to
// another as long as the window keeps its resolution.
void viewport(f32 &width, f32 &height)
{
    u32 w = 0, h = 0;
    flow_window_resolution(w, h);
    width = f32(w);
    height = f32(h);
}

using CameraRead = void (*)(const ValueNodeOffsets &s, const Camera &camera);

// Writes the default, then what the first camera of the selection answers.
template <class T, CameraRead READ>
void reader(FlowInstance *instance, const FlowNodeContext *, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    // The default has to be valid for its type: an all-zero quaternion is no rotation, so
    // rotations start from the identity. The test is by size, so another result type as large as
    // Quaternion would get the identity too.
    if constexpr (sizeof(T) == sizeof(Quaternion))
        s.write(2, Quaternion::identity());
    else
        s.write(2, T{});
    if (const Camera *camera = first_camera(instance, s))
        READ(s, *camera);
}

void far_range(const ValueNodeOffsets &s, const Camera &camera)
{
    s.write(2, camera.far_range);
}
void near_range(const ValueNodeOffsets &s, const Camera &camera)
{
    s.write(2, camera.near_range);
}
void vertical_fov(const ValueNodeOffsets &s, const Camera &camera)
{
    // Only the first eye's angle is reported; write_fov passes 0 to its setter as well.
    s.write(2, camera.eyes[0].vertical_fov);
}
void local_position(const ValueNodeOffsets &s, const Camera &camera)
{
    // Without a local transform nothing is written here, and the zero vector from reader stays as
    // the answer.
    if (const LocalTransform *local = object_local(camera.scene_graph, camera.node))
        s.write(2, local->position);
}
void local_rotation(const ValueNodeOffsets &s, const Camera &camera)
{
    // The local rotation is kept as a 3x3 matrix, while the slot takes a quaternion, hence the
    // conversion.
    if (const LocalTransform *local = object_local(camera.scene_graph, camera.node))
        s.write(2, Matrix3x3::to_quaternion(local->rotation));
}
Vector3 position_of(const Matrix4x4 &m)
{
    // The translation sits in elements 12 to 14: a matrix that only moves by (5, 0, 2) has m[12] =
    // 5, m[13] = 0 and m[14] = 2.
    return {m.m[12], m.m[13], m.m[14]};
}
void world_position(const ValueNodeOffsets &s, const Camera &camera)
{
    if (const Matrix4x4 *world = object_world(camera.scene_graph, camera.node))
        s.write(2, position_of(*world));
}
void world_rotation(const ValueNodeOffsets &s, const Camera &camera)
{
    if (const Matrix4x4 *world = object_world(camera.scene_graph, camera.node))
        s.write(2, Matrix4x4::rotation(*world));
}

// The distance slot is written only when connected, as every written slot.
void inside_frustum(FlowInstance *instance, const FlowNodeContext *, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    // Both answers are set before the early returns, so a missing point or camera reads as "not
    // inside, distance 0" and not as the result of an earlier pull.
    s.write_bool(3, false);
    s.write(4, 0.0f);
    if (!s.connected(2, VEC))
        return;
    const Camera *camera = first_camera(instance, s);
    if (!camera)
        return;
    f32 width, height, distance = 0.0f;
    viewport(width, height);
    const bool inside = camera->inside_frustum(s.read<Vector3>(2), width, height, &distance);
    s.write_bool(3, inside);
    s.write(4, distance);
}

void screen_to_world(FlowInstance *instance, const FlowNodeContext *, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    // With an input missing, or no camera below, slot 4 is not written and keeps what it held,
    // unlike in inside_frustum.
    if (!s.connected(2, VEC) || !s.connected(3))
        return;
    if (const Camera *camera = first_camera(instance, s)) {
        f32 width, height;
        viewport(width, height);
        s.write(4, camera->screen_to_world(s.read<Vector3>(2), s.read<f32>(3), width, height));
    }
}

void screen_to_world_direction(FlowInstance *instance, const FlowNodeContext *, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    if (!s.connected(2, VEC) || !s.connected(3))
        return;
    const Camera *camera = first_camera(instance, s);
    if (!camera)
        return;
    f32 width, height;
    viewport(width, height);
    // The direction runs from the camera's world position to the unprojected point and is scaled
    // to length 1. With the camera at (10, 0, 0) and the point at (13, 4, 0), d is (3, 4, 0),
    // length is 5 and the answer is (0.6, 0.8, 0).
    const Vector3 point = camera->screen_to_world(s.read<Vector3>(2), s.read<f32>(3), width, height);
    const Vector3 origin = position_of(camera->world_pose());
    const Vector3 d{point.x - origin.x, point.y - origin.y, point.z - origin.z};
    const f32 length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // A point that all but coincides with the camera has no usable direction and gives the zero
    // vector instead of a division by almost nothing. A NaN length fails the comparison and ends
    // there too.
    s.write(4, length >= 0.0001f ? Vector3{d.x / length, d.y / length, d.z / length} : Vector3{0.0f, 0.0f, 0.0f});
}

// An action routine: it reads its slots from their offsets. The point is copied out first, as the answer's slot may
// overlap it, and projected through the camera's inline form.
[[gnu::flatten]] void world_to_screen(FlowInstance *instance, const FlowNodeContext *, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    if (!s.connected(2, VEC))
        return;
    const Camera *camera = first_camera(instance, s);
    if (!camera)
        return;
    const Vector3 p = s.read<Vector3>(2);
    const f32 point[3] = {p.x, p.y, p.z};
    f32 width, height, screen[3], depth = 0.0f;
    viewport(width, height);
    camera->world_to_screen(point, width, height, screen, &depth);
    s.write(3, Vector3{screen[0], screen[1], screen[2]});
    s.write(4, depth);
}

// The world's update list picks up a moved node; a unit moved by a flow counts as moving for five frames.
constexpr u32 MOVED_FRAMES = 5;

using LocalChange = void (*)(const ValueNodeOffsets &s, LocalTransform &local, f32 dt);

// Changes the node of every selected camera, marks it dirty and queues the unit (when one resolved) for an update.
template <LocalChange CHANGE>
void move_cameras(const FlowInstance *instance, const ValueNodeOffsets &s, Unit *unit, f32 dt)
{
    // The lambda returns true so that the walk reaches every selected camera; a camera without a
    // local transform is passed over.
    for_each_camera(instance, s, unit, [&](Camera &camera) {
        if (LocalTransform *local = object_local(camera.scene_graph, camera.node)) {
            CHANGE(s, *local, dt);
            // The mark tells the scene graph that the transform was edited behind its back, so it
            // must follow the change. The camera holds its graph as a pointer to const, hence the
            // cast.
            const_cast<SceneGraph *>(camera.scene_graph)->mark_dirty(camera.node);
        }
        return true;
    });
    // Queued once after the walk, not per camera. It is the unit of slot 0 even when slot 1 named
    // the camera; without a unit the camera is still changed and only the queueing falls away.
    if (unit)
        unit->world().queue_unit_update(unit, MOVED_FRAMES);
}


// BYTES is the size of the value CHANGE reads from slot 2; the two have to be registered as a
// matching pair. The change is absolute, so the time step is passed as 0.
template <LocalChange CHANGE, u32 BYTES>
void transform_writer(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    if (s.connected(2, BYTES))
        move_cameras<CHANGE>(instance, s, slot_unit(s), 0.0f);
    fire_flow_output(instance, context, 0, 1);
}

// Moves only for a live unit, so that its update is queued; the frame time is the flow's world's.
void translate_camera(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    if (Unit *unit = slot_unit(s)) {
        const World *world = flow_world(instance);
        move_cameras<move_node>(instance, s, unit, (world ? *world : unit->world()).delta_time());
    }
    // Fired even when no unit was found, so the graph's flow goes on either way.
    fire_flow_output(instance, context, 0, 1);
}

using CameraWrite = void (*)(Camera &camera, f32 value);

// WRITE is a template argument, so each property gets its own routine with the setter bound at
// compile time. No node is marked dirty and no update queued, since ranges and field of view are
// not part of the node's transform; the memo of slot 0 is therefore enough and the Unit itself is
// not needed.
template <CameraWrite WRITE>
void property_writer(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    if (s.connected(2)) {
        const f32 value = s.read<f32>(2);
        for_each_camera(instance, s, slot_0_objects(s), [value](Camera &camera) {
            WRITE(camera, value);
            return true;
        });
    }
    fire_flow_output(instance, context, 0, 1);
}

void write_near(Camera &camera, f32 value)
{
    camera.set_near_range(value);
}
void write_far(Camera &camera, f32 value)
{
    camera.set_far_range(value);
}
void write_fov(Camera &camera, f32 value)
{
    camera.set_vertical_fov(value, 0);
}

} // namespace camera_nodes_detail

void register_camera_nodes()
{
    namespace d = camera_nodes_detail;
    namespace t = camera_node_types;
    // These are registered as actions, not triggers, because they take slot offsets instead of
    // slot pointers. The first template argument must be the type the read function writes, as it
    // decides which default goes into slot 2.
    set_flow_node_action(t::GET_CAMERA_FAR_RANGE, d::reader<f32, d::far_range>);
    set_flow_node_action(t::GET_CAMERA_NEAR_RANGE, d::reader<f32, d::near_range>);
    set_flow_node_action(t::GET_CAMERA_VERTICAL_FOV, d::reader<f32, d::vertical_fov>);
    set_flow_node_action(t::GET_CAMERA_LOCAL_POSITION, d::reader<Vector3, d::local_position>);
    set_flow_node_action(t::GET_CAMERA_LOCAL_ROTATION, d::reader<Quaternion, d::local_rotation>);
    set_flow_node_action(t::GET_CAMERA_WORLD_POSITION, d::reader<Vector3, d::world_position>);
    set_flow_node_action(t::GET_CAMERA_WORLD_ROTATION, d::reader<Quaternion, d::world_rotation>);
    set_flow_node_action(t::IS_INSIDE_CAMERA_FRUSTUM, d::inside_frustum);
    set_flow_node_action(t::CAMERA_SCREEN_TO_WORLD, d::screen_to_world);
    set_flow_node_action(t::CAMERA_SCREEN_TO_WORLD_DIRECTION, d::screen_to_world_direction);
    set_flow_node_action(t::CAMERA_WORLD_TO_SCREEN, d::world_to_screen);
    set_flow_node_action(t::SET_CAMERA_LOCAL_POSITION, d::transform_writer<set_node_position, d::VEC>);
    set_flow_node_action(t::SET_CAMERA_LOCAL_ROTATION, d::transform_writer<set_node_rotation, d::QUAT>);
    set_flow_node_action(t::TRANSLATE_CAMERA, d::translate_camera);
    set_flow_node_action(t::SET_CAMERA_NEAR_RANGE, d::property_writer<d::write_near>);
    set_flow_node_action(t::SET_CAMERA_FAR_RANGE, d::property_writer<d::write_far>);
    set_flow_node_action(t::SET_CAMERA_VERTICAL_FOV, d::property_writer<d::write_fov>);
}

} // namespace ironfern
