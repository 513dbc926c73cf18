/*
 * Reads and changes the lights of a unit, or one light given in slot 1, on behalf of flow nodes.
 * Getters write a default into slot 2 and then let a small read function overwrite it for the
 * light that for_each_light reaches. Setters apply their value to each chosen light and fire
 * output 0 whether or not there was one. The transform setters also mark the light's scene graph
 * node dirty and queue the unit for an update, so they need the unit itself where the others get
 * by with its light list.
 */
#include "flow_nodes/render_node_objects.h"
#include "flow_nodes/render_nodes.h"
#include "flow_nodes/unit_node_slots.h"

namespace ironfern {
namespace light_nodes_detail {

// Value sizes in bytes, handed to connected() together with the slot index so the test is made for
// the width about to be read.
constexpr u32 VEC = sizeof(Vector3), QUAT = sizeof(Quaternion), POINTER = sizeof(void *);
// The bit of a light description's flags that casts_shadows tests and set_casts_shadows changes;
// both have to use the same one.
constexpr u32 CASTS_SHADOWS = 0x1u;

// Calls f(light) for the light list: the live light of slot 1 when it is connected (nothing when it holds null or a
// dead light; the unit is then not consulted), else every light of the unit. f answers whether to go on. Nothing is
// gathered: no node here changes a unit's light array.
template <class Slots, class Owner, class F>
void for_each_light(const FlowInstance *instance, const ValueSlotAccess<Slots> &s, const Owner *unit, F &&f)
{
    if (s.connected(1, POINTER)) {
        // What f answers is ignored here, since there is no further light to go on to.
        if (Light *light = live_light(instance, object_slot_pointer(s, 1)))
            f(*light);
        return;
    }
    const RenderObjectRange<Light> lights = lights_of(unit);
    // Empty entries are passed over without calling f, so a getter's first light is the first
    // non-null one: with {null, A, B} it is A.
    for (u32 i = 0; i < lights.count; ++i)
        if (Light *light = lights.begin[i]; light && !f(*light))
            return;
}

// The unit itself, for the nodes that move lights (its update is queued).
template <class Slots> Unit *slot_unit(const ValueSlotAccess<Slots> &s)
{
    return slot_0_unit(s);
}
// Its lights, for the rest.
template <class Slots> const UnitObjectsMemo *slot_lights(const ValueSlotAccess<Slots> &s)
{
    return slot_0_objects(s);
}

using LightRead = void (*)(const ValueNodeOffsets &s, const Light &light);

// Writes the default, then what the first light (or, with LAST, each light in turn, so the last) answers.
template <class T, LightRead READ, bool LAST = false>
void getter(FlowInstance *instance, const FlowNodeContext *, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    // The default is chosen by size, not by type: any T as large as a Quaternion starts as the
    // identity rotation, the rest as T{}. A getter for another type of that size would get the
    // identity too.
    if constexpr (sizeof(T) == sizeof(Quaternion))
        s.write(2, Quaternion::identity());
    else
        s.write(2, T{});
    // LAST doubles as the answer to go on. With two lights whose value is 2 and 5, false stops
    // after the first and leaves 2 in the slot, while true lets the second overwrite it with 5.
    // With no light the lambda does not run and the default stands.
    for_each_light(instance, s, slot_lights(s), [&s](const Light &light) {
        READ(s, light);
        return LAST;
    });
}

void color(const ValueNodeOffsets &s, const Light &light)
{
    s.write(2, Vector3{light.description.color[0], light.description.color[1], light.description.color[2]});
}
void intensity(const ValueNodeOffsets &s, const Light &light)
{
    s.write(2, light.description.intensity);
}
void falloff_start(const ValueNodeOffsets &s, const Light &light)
{
    s.write(2, light.description.falloff_start);
}
void falloff_end(const ValueNodeOffsets &s, const Light &light)
{
    s.write(2, light.description.falloff_end);
}
void enabled(const ValueNodeOffsets &s, const Light &light)
{
    s.write_bool(2, light.is_enabled());
}
void casts_shadows(const ValueNodeOffsets &s, const Light &light)
{
    s.write_bool(2, (light.description.flags & CASTS_SHADOWS) != 0);
}
void local_position(const ValueNodeOffsets &s, const Light &light)
{
    // A light without a local transform writes nothing, so the getter's zero default remains; the
    // search still ends at this light and does not try the next.
    if (const LocalTransform *local = object_local(light.scene_graph, light.node))
        s.write(2, local->position);
}
void local_rotation(const ValueNodeOffsets &s, const Light &light)
{
    // The node keeps its rotation as a 3x3 matrix while the slot holds a quaternion, hence the
    // conversion.
    if (const LocalTransform *local = object_local(light.scene_graph, light.node))
        s.write(2, Matrix3x3::to_quaternion(local->rotation));
}
void world_position(const ValueNodeOffsets &s, const Light &light)
{
    // The translation is the last group of four in the matrix, elements 12 to 14.
    if (const Matrix4x4 *world = object_world(light.scene_graph, light.node))
        s.write(2, Vector3{world->m[12], world->m[13], world->m[14]});
}
void world_rotation(const ValueNodeOffsets &s, const Light &light)
{
    if (const Matrix4x4 *world = object_world(light.scene_graph, light.node))
        s.write(2, Matrix4x4::rotation(*world));
}

// The light of a connected slot 1, out of the unit path's way: null when it holds null or a dead light.
[[gnu::noinline]] Light *slot_light(const FlowInstance *instance, const void *pointer)
{
    return live_light(instance, pointer);
}

// The setters are action routines: they read their slots from their offsets.
template <class T, void (Light::*SET)(T)>
[[gnu::flatten]] void value_setter(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    // Without a value the lights are left as they are, yet the output below still fires.
    if (s.connected(2, sizeof(T))) {
        const T value = s.read<T>(2);
        // A connected slot 1 settles the choice: when its light is dead the unit's lights are not
        // touched instead.
        if (s.connected(1, POINTER)) [[unlikely]] {
            if (Light *light = slot_light(instance, object_slot_pointer(s, 1)))
                (light->*SET)(value);
        } else if (const UnitObjectsMemo *unit = slot_lights(s)) {
            // Walks the unit's light list directly instead of through for_each_light, so a change
            // to how that function picks or skips lights has to be repeated here.
            for (Light *const *light = unit->lights, *const *end = light + unit->light_count; light != end; ++light)
                if (*light)
                    ((*light)->*SET)(value);
        }
    }
    fire_flow_output(instance, context, 0, 1);
}

[[gnu::flatten]] void set_color(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    if (s.connected(2, VEC)) {
        // Read once before the walk, so each light gets the same colour.
        const Vector3 value = s.read<Vector3>(2);
        for_each_light(instance, s, slot_lights(s), [&value](Light &light) {
            light.set_color(value);
            return true;
        });
    }
    fire_flow_output(instance, context, 0, 1);
}

// An unconnected value disables.
void set_enabled(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    const bool on = s.read_bool(2);
    for_each_light(instance, s, slot_lights(s), [on](Light &light) {
        light.set_enabled(on);
        return true;
    });
    fire_flow_output(instance, context, 0, 1);
}

// An unconnected value clears the flag.
void set_casts_shadows(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    const bool on = s.read_bool(2);
    for_each_light(instance, s, slot_lights(s), [on](Light &light) {
        // The whole description is copied, changed and handed back through set_data, which leaves
        // the other fields and flag bits as they were: flags 0x6 become 0x7 when switched on, and
        // 0x7 become 0x6 when switched off.
        LightDescription data = light.description;
        data.flags = on ? data.flags | CASTS_SHADOWS : data.flags & ~CASTS_SHADOWS;
        light.set_data(data);
        return true;
    });
    fire_flow_output(instance, context, 0, 1);
}

// Types past the known ones (3 directional) are taken as omni.
void set_type(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    if (s.connected(2)) {
        const i32 value = s.read<i32>(2);
        // The range is tested on the signed value: 2 stays 2, while 4 and -1 both become 0.
        const u32 type = value >= 1 && value <= 3 ? u32(value) : 0u;
        for_each_light(instance, s, slot_lights(s), [type](Light &light) {
            LightDescription data = light.description;
            data.type = type;
            light.set_data(data);
            return true;
        });
    }
    fire_flow_output(instance, context, 0, 1);
}

using LocalChange = void (*)(const ValueNodeOffsets &s, LocalTransform &local, f32 dt);

// Needs the unit even for a given light: the unit is queued for an update once a light moved.
template <LocalChange CHANGE, u32 NEEDED>
void transform_setter(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s = action_slots(instance, offsets, count);
    Unit *unit = slot_unit(s);
    // NEEDED is the size slot 2 must hold for CHANGE to have its input. With 0 slot 2 is not
    // tested, and CHANGE gets the slots to read for itself.
    if (unit && (NEEDED == 0 || s.connected(2, NEEDED))) {
        const World *world = flow_world(instance);
        // The flow's own world supplies the time step; the unit's world stands in when the flow
        // has none.
        const f32 dt = (world ? *world : unit->world()).delta_time();
        bool moved = false;
        for_each_light(instance, s, unit, [&](Light &light) {
            if (LocalTransform *local = object_local(light.scene_graph, light.node)) {
                CHANGE(s, *local, dt);
                // CHANGE edits the local transform in place, so the graph has to be told which
                // node moved. The light holds its graph through a const pointer, hence the cast.
                const_cast<SceneGraph *>(light.scene_graph)->mark_dirty(light.node);
                moved = true;
            }
            return true;
        });
        // Queued once after the walk, however many lights moved, and not at all when none had a
        // local transform.
        if (moved)
            unit->world().queue_unit_update(unit, 5);
    }
    fire_flow_output(instance, context, 0, 1);
}


} // namespace light_nodes_detail

void register_light_nodes()
{
    namespace d = light_nodes_detail;
    namespace t = light_node_types;
    // A third argument of true makes a getter answer for the last light. Colour and falloff do so
    // while the others take the first, so on a unit with several lights colour and intensity can
    // come from different ones.
    set_flow_node_action(t::GET_LIGHT_COLOR, d::getter<Vector3, d::color, true>);
    set_flow_node_action(t::GET_LIGHT_INTENSITY, d::getter<f32, d::intensity>);
    set_flow_node_action(t::GET_LIGHT_FALLOFF_START, d::getter<f32, d::falloff_start, true>);
    set_flow_node_action(t::GET_LIGHT_FALLOFF_END, d::getter<f32, d::falloff_end, true>);
    // The two yes-or-no getters use u32, so they start from 0 and give that when there is no
    // light.
    set_flow_node_action(t::GET_LIGHT_ENABLED, d::getter<u32, d::enabled>);
    set_flow_node_action(t::GET_LIGHT_CASTS_SHADOWS, d::getter<u32, d::casts_shadows>);
    set_flow_node_action(t::GET_LIGHT_LOCAL_POSITION, d::getter<Vector3, d::local_position>);
    set_flow_node_action(t::GET_LIGHT_LOCAL_ROTATION, d::getter<Quaternion, d::local_rotation>);
    set_flow_node_action(t::GET_LIGHT_WORLD_POSITION, d::getter<Vector3, d::world_position>);
    set_flow_node_action(t::GET_LIGHT_WORLD_ROTATION, d::getter<Quaternion, d::world_rotation>);
    set_flow_node_action(t::SET_LIGHT_COLOR, d::set_color);
    set_flow_node_action(t::SET_LIGHT_INTENSITY, d::value_setter<f32, &Light::set_intensity>);
    set_flow_node_action(t::SET_LIGHT_FALLOFF_START, d::value_setter<f32, &Light::set_falloff_start>);
    set_flow_node_action(t::SET_LIGHT_FALLOFF_END, d::value_setter<f32, &Light::set_falloff_end>);
    set_flow_node_action(t::SET_LIGHT_SPOT_ANGLE_START, d::value_setter<f32, &Light::set_spot_angle_start>);
    set_flow_node_action(t::SET_LIGHT_SPOT_ANGLE_END, d::value_setter<f32, &Light::set_spot_angle_end>);
    set_flow_node_action(t::SET_LIGHT_ENABLED, d::set_enabled);
    set_flow_node_action(t::SET_LIGHT_CASTS_SHADOWS, d::set_casts_shadows);
    set_flow_node_action(t::SET_LIGHT_TYPE, d::set_type);
    set_flow_node_action(t::SET_LIGHT_LOCAL_POSITION, d::transform_setter<set_node_position, d::VEC>);
    set_flow_node_action(t::SET_LIGHT_LOCAL_ROTATION, d::transform_setter<set_node_rotation, d::QUAT>);
    // Passes 0 where the two setters above demand a full vector or quaternion in slot 2.
    set_flow_node_action(t::MOVE_LIGHT, d::transform_setter<move_node, 0>);
}

} // namespace ironfern
