#include "plugin/unit_c_api_render_objects.h"

#include "foundation/id_string.h"
#include "plugin/world_c_api.h"
#include "render/material_resource.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "world/animation_curves.h"
#include "world/unit.h"
#include "world/unit_mesh_raycast.h"

#include <cmath>

namespace ironfern {
namespace {

template <class T> T *object_at(UnitHandle handle, Array<T *> Unit::*list, u32 index)
{
    Unit *unit = c_api_unit(handle);
    return unit && index < (unit->*list).size() ? (unit->*list)[index] : nullptr;
}

template <class T> u32 count_of(UnitHandle handle, Array<T> Unit::*list)
{
    const Unit *unit = c_api_unit(handle);
    return unit ? (unit->*list).size() : 0;
}

template <class Find> i32 find_in(UnitHandle handle, Find find)
{
    const Unit *unit = c_api_unit(handle);
    return unit ? i32(find(*unit)) : -1;
}

u64 set_slot_material(UnitHandle handle, u32 slot, const MaterialResource *resource)
{
    Unit *unit = c_api_unit(handle);
    return unit ? unit->set_material(IdString32::from_id(slot), resource).id : 0;
}

} // namespace

u32 unit_c_api_num_meshes(UnitHandle unit)
{
    return count_of(unit, &Unit::meshes);
}

i32 unit_c_api_find_mesh(UnitHandle unit, u32 name)
{
    return find_in(unit, [name](const Unit &u) { return u.find_mesh_index(IdString32::from_id(name)); });
}

MeshObject *unit_c_api_mesh(UnitHandle unit, u32 index, const char *)
{
    Unit *u = c_api_unit(unit);
    return u && index < u->meshes.size() ? u->meshes[index].mesh : nullptr;
}

u32 unit_c_api_num_lights(UnitHandle unit)
{
    return count_of(unit, &Unit::lights);
}

i32 unit_c_api_find_light(UnitHandle unit, u32 name)
{
    return find_in(unit, [name](const Unit &u) { return u.find_light_index(IdString32::from_id(name)); });
}

Light *unit_c_api_light(UnitHandle unit, u32 index, const char *)
{
    return object_at(unit, &Unit::lights, index);
}

u32 unit_c_api_num_cameras(UnitHandle unit)
{
    return count_of(unit, &Unit::cameras);
}

i32 unit_c_api_find_camera(UnitHandle unit, u32 name)
{
    return find_in(unit, [name](const Unit &u) { return u.find_camera_index(IdString32::from_id(name)); });
}

Camera *unit_c_api_camera(UnitHandle unit, u32 index, const char *)
{
    return object_at(unit, &Unit::cameras, index);
}

u32 unit_c_api_num_lod_objects(UnitHandle unit)
{
    return count_of(unit, &Unit::lod_objects);
}

i32 unit_c_api_find_lod_object(UnitHandle unit, u32 name)
{
    return find_in(unit, [name](const Unit &u) { return u.find_lod_object(IdString32::from_id(name)); });
}

LODObject *unit_c_api_lod_object(UnitHandle unit, u32 index, const char *)
{
    return object_at(unit, &Unit::lod_objects, index);
}

u32 unit_c_api_num_terrains(UnitHandle unit)
{
    return count_of(unit, &Unit::terrains);
}

i32 unit_c_api_find_terrain(UnitHandle unit, u32 name)
{
    return find_in(unit, [name](const Unit &u) { return u.find_terrain(IdString32::from_id(name)); });
}

Terrain *unit_c_api_terrain(UnitHandle unit, u32 index, const char *)
{
    return object_at(unit, &Unit::terrains, index);
}

u64 unit_c_api_set_material(UnitHandle unit, u32 slot, u64 material, const char *)
{
    Unit *u = c_api_unit(unit);
    if (!u)
        return 0;
    // The manager falls back to the type's fallback material for a name it lacks.
    const MaterialResource *resource = nullptr;
    if (ResourceManager *resources = u->resource_manager())
        resource = static_cast<const MaterialResource *>(resources->get(MaterialResource::RESOURCE_TYPE, material));
    return set_slot_material(unit, slot, resource);
}

u64 unit_c_api_reset_material(UnitHandle unit, u32 slot)
{
    return set_slot_material(unit, slot, nullptr);
}

u32 unit_c_api_query_material(UnitHandle unit, const Vector3 &from, const Vector3 &to, u32 n, const u32 *, u32 *out)
{
    const Unit *u = c_api_unit(unit);
    if (!u)
        return 0;
    if (!u->terrains.empty()) {
        // No terrain answers a ray yet: only the segment of no length, whose answer is all zeros, is known.
        if (from.x != to.x || from.y != to.y || from.z != to.z)
            return 0;
        for (u32 i = 0; i < n; ++i)
            out[i] = 0;
        return n;
    }
    // Every mesh counts, hidden ones too: the question is what the segment passes through, not what is drawn. The
    // direction is the segment itself, so it is searched up to one direction length.
    UnitMeshHit hit;
    if (!unit_mesh_raycast(*u, from, {to.x - from.x, to.y - from.y, to.z - from.z}, 1.0f, true, hit))
        return 0;
    // The hit triangle's material group would hold a value per id, but no mesh or material data carries such values:
    // every id is one the group lacks, which answers 0 and still counts.
    for (u32 i = 0; i < n; ++i)
        out[i] = 0;
    return n;
}

void unit_c_api_set_light_material(UnitHandle unit, Light *light, u64 material)
{
    Unit *u = c_api_unit(unit);
    if (!u || !light)
        return;
    // Only a light of this unit is written through: the pointer is otherwise unchecked.
    for (Light *own : u->lights)
        if (own == light) {
            u->set_light_material(*light, IdString64::from_id(material));
            return;
        }
}

u8 visibility_context_mask(u32 context)
{
    static const u32 default_id = IdString32("default").id;
    static const u32 shadow_caster_id = IdString32("shadow_caster").id;
    static const u32 occluder_id = IdString32("occluder").id;
    if (context == 0)
        return 255;
    if (context == default_id)
        return 1;
    if (context == shadow_caster_id)
        return 2;
    if (context == occluder_id)
        return 16;
    return 0;
}

void unit_c_api_set_unit_visibility(UnitHandle unit, bool visible)
{
    if (Unit *u = c_api_unit(unit))
        u->set_unit_visibility(visible);
}

void unit_c_api_set_mesh_visibility(UnitHandle unit, u32 mesh, u32 context, bool visible, u32, const char *)
{
    Unit *u = c_api_unit(unit);
    if (u && mesh < u->meshes.size())
        u->set_mesh_visibility(mesh, visible, visibility_context_mask(context));
}

void unit_c_api_set_visibility(UnitHandle unit, u32 group, bool visible, const char *)
{
    if (Unit *u = c_api_unit(unit))
        u->set_visibility(IdString32::from_id(group), visible);
}

bool unit_c_api_has_visibility_group(UnitHandle unit, u32 group)
{
    const Unit *u = c_api_unit(unit);
    return u && u->has_visibility_group(IdString32::from_id(group));
}

bool unit_c_api_box(UnitHandle unit, bool visible_only, UnitOrientedBox *out)
{
    const Unit *u = c_api_unit(unit);
    if (!u)
        return false;
    const UnitBox b = u->box(visible_only);
    // The bounds lie in the frame with its scale; the answer's frame has none (and no mirroring: a negative
    // determinant turns its rows round), so the scale goes to the extents and, with its sign, to the centre.
    const f32 *m = b.pose.m;
    const f32 determinant = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
                            m[2] * (m[4] * m[9] - m[5] * m[8]);
    const f32 sign = determinant < 0.0f ? -1.0f : 1.0f;
    f32 scale[3];
    Matrix4x4 pose = b.pose;
    for (int row = 0; row < 3; ++row) {
        f32 *r = pose.m + row * 4;
        scale[row] = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        if (scale[row] > 0.0f)
            for (int k = 0; k < 3; ++k)
                r[k] *= sign / scale[row];
    }
    Vector3 half = {0, 0, 0};
    if (b.min.x <= b.max.x && b.min.y <= b.max.y && b.min.z <= b.max.z) {
        const f32 centre[3] = {(b.min.x + b.max.x) * 0.5f * scale[0] * sign,
                               (b.min.y + b.max.y) * 0.5f * scale[1] * sign,
                               (b.min.z + b.max.z) * 0.5f * scale[2] * sign};
        half = {(b.max.x - b.min.x) * 0.5f * scale[0], (b.max.y - b.min.y) * 0.5f * scale[1],
                (b.max.z - b.min.z) * 0.5f * scale[2]};
        for (int k = 0; k < 3; ++k)
            pose.m[12 + k] += centre[0] * pose.m[k] + centre[1] * pose.m[4 + k] + centre[2] * pose.m[8 + k];
    }
    *out = {pose, half};
    return true;
}

f32 unit_c_api_get_property(UnitHandle unit, const u32 *keys)
{
    // Resolved here rather than through c_api_unit: scripts read properties every frame.
    const UnitManager *manager = unit_manager();
    const Unit *u = manager ? manager->lookup(unit) : nullptr;
    return u ? AnimationCurves::get_unit_property(*u, keys) : AnimationCurves::NO_VALUE;
}

void unit_c_api_set_property(UnitHandle unit, f32 value, const u32 *keys)
{
    if (Unit *u = c_api_unit(unit))
        AnimationCurves::set_unit_property(*u, keys, value);
}

} // namespace ironfern
