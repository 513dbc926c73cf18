#include "plugin/unit_c_api.h"

#include "foundation/id_string.h"
#include "plugin/world_c_api.h"
#include "scene/matrix_product.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstring>

namespace ironfern {

namespace {

// The unit and its node, or null when either is missing.
Unit *unit_at(UnitHandle handle, u32 node)
{
    Unit *unit = c_api_unit(handle);
    return unit && node < unit->scene_graph.node_count ? unit : nullptr;
}

// The shared write path of the set_local and teleport_local entries.
template <class Write> Unit *write_local(UnitHandle handle, u32 node, Write write)
{
    Unit *unit = unit_at(handle, node);
    if (!unit)
        return nullptr;
    write(unit->scene_graph.local[node]);
    unit->scene_graph.mark_dirty(node);
    unit->world().queue_unit_update(unit, 5);
    return unit;
}

void teleport_family(Unit *unit)
{
    if (unit)
        unit->teleport_actors();
}

const Matrix4x4 &last_world_of(const SceneGraph &graph, u32 node)
{
    return graph.last_world ? graph.last_world[node] : graph.world[node];
}

// current x inverse(last), keeping last-frame matrices from now on.
bool delta_matrix(UnitHandle handle, u32 node, Matrix4x4 &out)
{
    Unit *unit = unit_at(handle, node);
    if (!unit)
        return false;
    SceneGraph &graph = unit->scene_graph;
    graph.set_keep_last_world(true);
    const Matrix4x4 inverse_last = Matrix4x4::inverse(last_world_of(graph, node));
    matrix_product(graph.world[node].m, inverse_last.m, out.m);
    return true;
}

// The hash's multiplier and its inverse modulo 2^64.
constexpr u64 M = 0xc6a4a7935bd1e995ull;
constexpr u64 M_INVERSE = 0x5f7a0ea7e59b19bdull;

u64 unmix(u64 z)
{
    z *= M_INVERSE;
    z ^= z >> 47;
    return z * M_INVERSE;
}

u64 mix(u64 k)
{
    k *= M;
    k ^= k >> 47;
    return k * M;
}

} // namespace

bool make_name_hash_string(u64 name, char out[16])
{
    static const char PREFIX[7] = {'#', 'I', 'D', 'P', 'R', 'E', '_'};
    // The state before the finaliser, then after the second block is taken away.
    u64 y = name ^ (name >> 47);
    y *= M_INVERSE;
    y ^= y >> 47;
    y *= M_INVERSE;
    for (int c = '!'; c <= '~'; ++c) {
        u8 p[8];
        std::memcpy(p, PREFIX, 7);
        p[7] = u8(c);
        u64 k;
        std::memcpy(&k, p, 8);
        const u64 after_first = ((u64(16) * M) ^ mix(k)) * M;
        const u64 q = unmix(y ^ after_first);
        u8 bytes[8];
        std::memcpy(bytes, &q, 8);
        bool zero = false;
        for (u8 b : bytes)
            zero |= b == 0;
        if (zero)
            continue;
        std::memcpy(out, p, 8);
        std::memcpy(out + 8, bytes, 8);
        return true;
    }
    return false;
}

bool unit_c_api_alive(UnitHandle unit)
{
    return c_api_unit(unit) != nullptr;
}

World *unit_c_api_world(UnitHandle unit)
{
    Unit *u = c_api_unit(unit);
    return u ? &u->world() : nullptr;
}

Level *unit_c_api_level(UnitHandle unit)
{
    Unit *u = c_api_unit(unit);
    return u ? u->level : nullptr;
}

u64 unit_c_api_id(UnitHandle unit)
{
    Unit *u = c_api_unit(unit);
    return u ? u->id() : 0;
}

bool unit_c_api_is_a(UnitHandle unit, u64 resource_name)
{
    Unit *u = c_api_unit(unit);
    return u && Unit::resource_name(u).id == resource_name;
}

const char *unit_c_api_debug_name(UnitHandle unit)
{
    Unit *u = c_api_unit(unit);
    return u ? format_id64(Unit::resource_name(u)) : nullptr;
}

bool unit_c_api_name_hash(UnitHandle unit, char out[16])
{
    Unit *u = c_api_unit(unit);
    return u && make_name_hash_string(Unit::resource_name(u).id, out);
}

void unit_c_api_set_moving(UnitHandle unit, u32 flags)
{
    if (Unit *u = c_api_unit(unit))
        u->world().queue_unit_update(u, flags);
}

i32 unit_c_api_node(UnitHandle unit, u32 name, const char *)
{
    Unit *u = c_api_unit(unit);
    return u ? u->scene_graph.node_index(IdString32::from_id(name)) : -1;
}

bool unit_c_api_has_node(UnitHandle unit, u32 name)
{
    return unit_c_api_node(unit, name, nullptr) >= 0;
}

u32 unit_c_api_num_scene_graph_items(UnitHandle unit)
{
    Unit *u = c_api_unit(unit);
    return u ? u->scene_graph.node_count : 0;
}

i32 unit_c_api_scene_graph_parent(UnitHandle unit, u32 node)
{
    Unit *u = unit_at(unit, node);
    if (!u || u->scene_graph.link_kind_of(node) != 1)
        return -1;
    return i32(u->scene_graph.parent_of(node));
}

void unit_c_api_scene_graph_link(UnitHandle unit, u32 node, u32 parent)
{
    Unit *u = unit_at(unit, node);
    if (u && parent < u->scene_graph.node_count)
        u->scene_graph.link_node(node, parent);
}

void unit_c_api_scene_graph_detach(UnitHandle unit, u32 node)
{
    if (Unit *u = unit_at(unit, node))
        u->scene_graph.detach_node(node);
}

void unit_c_api_copy_scene_graph_local_from(UnitHandle unit, UnitHandle source)
{
    Unit *u = c_api_unit(unit);
    const Unit *s = c_api_unit(source);
    if (!u || !s)
        return;
    SceneGraph &to = u->scene_graph;
    const u32 count = to.node_count < s->scene_graph.node_count ? to.node_count : s->scene_graph.node_count;
    for (u32 i = 1; i < count; ++i) {
        to.local[i] = s->scene_graph.local[i];
        to.mark_dirty(i);
    }
}

const Vector3 *unit_c_api_local_position(UnitHandle unit, u32 node)
{
    Unit *u = unit_at(unit, node);
    return u ? &u->scene_graph.local[node].position : nullptr;
}

const Vector3 *unit_c_api_local_scale(UnitHandle unit, u32 node)
{
    Unit *u = unit_at(unit, node);
    return u ? &u->scene_graph.local[node].scale : nullptr;
}

bool unit_c_api_local_rotation(UnitHandle unit, u32 node, Quaternion *out)
{
    Unit *u = unit_at(unit, node);
    if (!u)
        return false;
    *out = Matrix3x3::to_quaternion(u->scene_graph.local[node].rotation);
    return true;
}

const LocalTransform *unit_c_api_local_pose(UnitHandle unit, u32 node)
{
    Unit *u = unit_at(unit, node);
    return u ? &u->scene_graph.local[node] : nullptr;
}

void unit_c_api_set_local_position(UnitHandle unit, u32 node, const Vector3 &position)
{
    write_local(unit, node, [&](LocalTransform &t) { t.position = position; });
}

void unit_c_api_set_local_rotation(UnitHandle unit, u32 node, const Quaternion &rotation)
{
    write_local(unit, node, [&](LocalTransform &t) { t.rotation = Matrix3x3::from_quaternion(rotation); });
}

void unit_c_api_set_local_scale(UnitHandle unit, u32 node, const Vector3 &scale)
{
    write_local(unit, node, [&](LocalTransform &t) { t.scale = scale; });
}

void unit_c_api_set_local_pose(UnitHandle unit, u32 node, const Matrix4x4 &pose)
{
    write_local(unit, node, [&](LocalTransform &t) { t = LocalTransform::from_matrix(pose); });
}

void unit_c_api_teleport_local_position(UnitHandle unit, u32 node, const Vector3 &position)
{
    teleport_family(write_local(unit, node, [&](LocalTransform &t) { t.position = position; }));
}

void unit_c_api_teleport_local_rotation(UnitHandle unit, u32 node, const Quaternion &rotation)
{
    teleport_family(
        write_local(unit, node, [&](LocalTransform &t) { t.rotation = Matrix3x3::from_quaternion(rotation); }));
}

void unit_c_api_teleport_local_scale(UnitHandle unit, u32 node, const Vector3 &scale)
{
    teleport_family(write_local(unit, node, [&](LocalTransform &t) { t.scale = scale; }));
}

void unit_c_api_teleport_local_pose(UnitHandle unit, u32 node, const Matrix4x4 &pose)
{
    teleport_family(write_local(unit, node, [&](LocalTransform &t) { t = LocalTransform::from_matrix(pose); }));
}

const Vector3 *unit_c_api_world_position(UnitHandle unit, u32 node)
{
    Unit *u = unit_at(unit, node);
    // Row 3 of the world matrix is the translation; its first three floats are a Vector3.
    return u ? reinterpret_cast<const Vector3 *>(&u->scene_graph.world[node].m[12]) : nullptr;
}

bool unit_c_api_world_rotation(UnitHandle unit, u32 node, Quaternion *out)
{
    Unit *u = unit_at(unit, node);
    if (!u)
        return false;
    *out = Matrix4x4::rotation(u->scene_graph.world[node]);
    return true;
}

const Matrix4x4 *unit_c_api_world_pose(UnitHandle unit, u32 node)
{
    Unit *u = unit_at(unit, node);
    return u ? &u->scene_graph.world[node] : nullptr;
}

bool unit_c_api_delta_position(UnitHandle unit, u32 node, Vector3 *out)
{
    Unit *u = unit_at(unit, node);
    if (!u)
        return false;
    SceneGraph &graph = u->scene_graph;
    graph.set_keep_last_world(true);
    const Matrix4x4 inverse_last = Matrix4x4::inverse(last_world_of(graph, node));
    const f32 *p = &graph.world[node].m[12];
    const f32 point[16] = {p[0], p[1], p[2], 1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    f32 moved[16];
    matrix_product(point, inverse_last.m, moved);
    *out = {moved[0], moved[1], moved[2]};
    return true;
}

bool unit_c_api_delta_rotation(UnitHandle unit, u32 node, Quaternion *out)
{
    Matrix4x4 delta;
    if (!delta_matrix(unit, node, delta))
        return false;
    *out = Matrix4x4::rotation(delta);
    return true;
}

bool unit_c_api_delta_pose(UnitHandle unit, u32 node, Matrix4x4 *out)
{
    return delta_matrix(unit, node, *out);
}

void unit_c_api_flow_event(UnitHandle unit, u32 event)
{
    if (Unit *u = c_api_unit(unit))
        u->flow_event(event);
}

void *unit_c_api_flow_variable(UnitHandle unit, u32 id, u32 *out_type)
{
    *out_type = 0;
    Unit *u = c_api_unit(unit);
    if (!u)
        return nullptr;
    return u->flow_variable(id, *out_type);
}

} // namespace ironfern
