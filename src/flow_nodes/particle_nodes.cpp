/*
 * Drives particle effects from flow nodes: one node type spawns, stops and destroys effects in the
 * particle world, one controls effects placed in a level, and one sets a vector variable of an
 * effect. Effect ids travel through slots as floats, so the id a spawn writes can feed the
 * variable node. Each routine returns without writing when its world, level or a needed slot is
 * absent. The registrar for all the render nodes also sits here.
 */
#include "flow_nodes/render_node_objects.h"
#include "flow_nodes/render_nodes.h"
#include "flow_nodes/unit_node_slots.h"

#include "particles/particle_world.h"
#include "scene/matrix_product.h"
#include "world/level.h"

#include <cmath>

namespace ironfern {
namespace particle_nodes_detail {

constexpr u32 VEC = sizeof(Vector3), ID64 = sizeof(FlowId64);
constexpr u16 SPAWN = 0, STOP = 1, DESTROY = 2;

ParticleWorld *flow_particle_world(const FlowInstance *instance)
{
    World *world = flow_world(instance);
    return world ? world->particle_world() : nullptr;
}

// Rows 0 to 2 the rotation of q (s = 2 / |q|², 1 for a zero quaternion), row 3 the position: an offset taken in
// the node's space.
Matrix4x4 offset_matrix(const Vector3 &p, const Quaternion &q)
{
    const f32 length2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // Dividing by the squared length cancels the scale of a quaternion that is not of unit length:
    // (0, 0, 2, 0) gives s = 0.5 and a first entry of 1 - 0.5 * 4 = -1, the same half turn as (0,
    // 0, 1, 0).
    const f32 s = length2 != 0.0f ? 2.0f / length2 : 1.0f;
    return {{1.0f - s * (q.y * q.y + q.z * q.z), s * (q.x * q.y + q.z * q.w), s * (q.x * q.z - q.y * q.w), 0.0f,
             s * (q.x * q.y - q.z * q.w), 1.0f - s * (q.x * q.x + q.z * q.z), s * (q.y * q.z + q.x * q.w), 0.0f,
             s * (q.x * q.z + q.y * q.w), s * (q.y * q.z - q.x * q.w), 1.0f - s * (q.x * q.x + q.y * q.y), 0.0f,
             p.x, p.y, p.z, 1.0f}};
}

// An id travels as the float of its unsigned value and comes back truncated toward zero; what no u32 holds is 0.
u32 id_of(f32 value)
{
    // The range is tested before the cast because converting an out-of-range float to u32 is
    // undefined; NaN fails the test and gives 0 too.
    return value >= 0.0f && value < 4294967296.0f ? u32(value) : 0u;
}

void spawn(FlowInstance *instance, const ValueNodeSlots &s, ParticleWorld &particles)
{
    u64 effect = 0;
    if (!read_flow_slot_id64(instance, s.at(0, ID64), effect) || effect == 0)
        return;
    Matrix4x4 pose = Matrix4x4::identity();
    u32 node = 0;
    Unit *unit = nullptr;
    // A connected slot 5 that yields no unit cancels the spawn and leaves slot 7 as it was;
    // unconnected, the pose stays identity and the offset is taken in world space.
    if (s.connected(5)) {
        unit = flow_slot_unit(s.at(5, 4));
        if (!unit)
            return;
        u64 name = 0;
        if (read_flow_slot_id64(instance, s.at(1, ID64), name)) {
            // The upper half of the 64-bit name is the 32-bit id the scene graph looks up; an
            // unknown name falls back to node 0.
            const i32 index = unit->scene_graph.node_index(IdString32::from_id(u32(name >> 32)));
            node = index < 0 ? 0u : u32(index);
        }
        if (node < unit->scene_graph.node_count)
            pose = unit->scene_graph.world[node];
    }
    const Matrix4x4 offset = offset_matrix(s.read<Vector3>(3), s.read_rotation(4));
    const u32 id = particles.create_particles(IdString64::from_id(effect), matrix_product(offset, pose));
    if (unit && s.read_bool(2) && node < unit->scene_graph.node_count)
        particles.link_particles(id, unit->scene_graph, node, offset, s.read<u32>(6, ParticleWorld::ORPHAN_STOP));
    // Stop and destroy read this same slot, so they act on the id last written here.
    s.write(7, f32(id));
}

void spawn_particle_effect(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    ParticleWorld *particles = flow_particle_world(instance);
    if (!particles)
        return;
    switch (context->input_event) {
    case SPAWN: spawn(instance, s, *particles); break;
    case STOP: particles->stop_spawning_particles(id_of(s.read<f32>(7))); break;
    case DESTROY: particles->destroy_particles(id_of(s.read<f32>(7))); break;
    default: break;
    }
}

// Input event 0 starts the effect when it is not running, 1 stops its spawning, 2 destroys it; anything else (a
// pull) only reports. A flow without a level (a unit's or an entity's) has no placed effects.
void level_particle_effect(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    Level *level = instance->context ? instance->context->level : nullptr;
    if (!level || !s.connected(1))
        return;
    const i32 index = s.read<i32>(1);
    if (index == -1)
        return;
    // Input events and level modes number stop and destroy the other way round: event 1 becomes
    // mode 2 and event 2 becomes mode 1.
    static constexpr u32 MODES[3] = {0, 2, 1};
    const u32 mode = context->input_event < 3 ? MODES[context->input_event] : 3u;
    s.write(0, f32(level->control_particle_effect(u32(index), mode)));
}

void set_particle_effect_variable(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    ParticleWorld *particles = flow_particle_world(instance);
    u32 name = 0;
    if (!particles || !s.connected(0) || !s.connected(2, VEC) ||
        !read_flow_slot_name(instance, s.at(1, sizeof(FlowString)), name))
        return;
    const u32 id = id_of(s.read<f32>(0));
    // Variables are looked up by the effect's resource, so the id is resolved first; a zero
    // resource or an unknown name changes nothing.
    const IdString64 effect = particles->effect_resource(id);
    if (effect.id == 0)
        return;
    const i32 index = particles->find_variable(effect, name);
    if (index != -1)
        particles->set_variable(id, u32(index), s.read<Vector3>(2));
}

} // namespace particle_nodes_detail

void register_particle_nodes()
{
    namespace d = particle_nodes_detail;
    namespace t = particle_node_types;
    set_flow_node_trigger(t::SPAWN_PARTICLE_EFFECT, d::spawn_particle_effect);
    set_flow_node_trigger(t::LEVEL_PARTICLE_EFFECT, d::level_particle_effect);
    set_flow_node_trigger(t::SET_PARTICLE_EFFECT_VARIABLE, d::set_particle_effect_variable);
}

void register_render_nodes()
{
    register_camera_nodes();
    register_light_nodes();
    register_material_nodes();
    register_particle_nodes();
}

void unregister_render_nodes() {}

} // namespace ironfern
