// The Unit C API entries over a unit's render objects, shared by the Unit script module and native plug-ins: its
// meshes and their materials, lights, cameras, level-of-detail objects and terrains, visibility groups and
// per-context mesh visibility, its oriented box, and the numeric properties of its lights and cameras. Handles
// resolve as in unit_c_api.h. A dead unit, an index outside its list, a light the unit does not own and an unknown
// name reach nothing: lookups answer -1, objects null, counts 0, flags false, and setters change nothing. Indices
// are 0-based. Main thread only.
//   const i32 i = unit_c_api_find_mesh(u, IdString32("hull").id);
//   if (i >= 0) mesh = unit_c_api_mesh(u, u32(i), nullptr);
#pragma once

#include "foundation/math_types.h"
#include "scene/unit_handle.h"

namespace ironfern {

class Camera;
class LODObject;
class Light;
class MeshObject;
class Terrain;

u32 unit_c_api_num_meshes(UnitHandle unit);
i32 unit_c_api_find_mesh(UnitHandle unit, u32 name);
MeshObject *unit_c_api_mesh(UnitHandle unit, u32 index, const char *name_text);
u32 unit_c_api_num_lights(UnitHandle unit);
i32 unit_c_api_find_light(UnitHandle unit, u32 name);
Light *unit_c_api_light(UnitHandle unit, u32 index, const char *name_text);
u32 unit_c_api_num_cameras(UnitHandle unit);
i32 unit_c_api_find_camera(UnitHandle unit, u32 name);
Camera *unit_c_api_camera(UnitHandle unit, u32 index, const char *name_text);
u32 unit_c_api_num_lod_objects(UnitHandle unit);
i32 unit_c_api_find_lod_object(UnitHandle unit, u32 name);
LODObject *unit_c_api_lod_object(UnitHandle unit, u32 index, const char *name_text);
u32 unit_c_api_num_terrains(UnitHandle unit);
i32 unit_c_api_find_terrain(UnitHandle unit, u32 name);
Terrain *unit_c_api_terrain(UnitHandle unit, u32 index, const char *name_text);

// The slot's material on every mesh that has it becomes one from the "material" resource of that name (the
// manager's fallback when the name is not loaded); answers the id of the material the slot held before on the last
// mesh changed, 0 when none.
u64 unit_c_api_set_material(UnitHandle unit, u32 slot, u64 material, const char *material_text);
// The same with no material resource: the slot takes its fallback.
u64 unit_c_api_reset_material(UnitHandle unit, u32 slot);
// The material values found along the segment for the n ids, written to out[0..n); answers how many were written.
// A unit with terrains writes n zeros for a segment of no length. A unit without terrains writes n zeros when the
// segment meets a triangle of any of its meshes (mesh data carries no material values) and nothing (0) otherwise.
u32 unit_c_api_query_material(UnitHandle unit, const Vector3 &from, const Vector3 &to, u32 n, const u32 *ids,
                              u32 *out);
// light must be one of the unit's lights.
void unit_c_api_set_light_material(UnitHandle unit, Light *light, u64 material);

// The mask a visibility context selects: 0 every context (255), "default" 1, "shadow_caster" 2, "occluder" 16, any
// other id none (0).
u8 visibility_context_mask(u32 context);
void unit_c_api_set_unit_visibility(UnitHandle unit, bool visible);
// Sets or clears the context's bits of the mesh's visibility mask; reserved and context_text are not read.
void unit_c_api_set_mesh_visibility(UnitHandle unit, u32 mesh, u32 context, bool visible, u32 reserved,
                                    const char *context_text);
void unit_c_api_set_visibility(UnitHandle unit, u32 group, bool visible, const char *group_text);
bool unit_c_api_has_visibility_group(UnitHandle unit, u32 group);

// The unit's box: a pose without scale whose translation is the box's centre, and half extents along its axes.
struct UnitOrientedBox {
    Matrix4x4 pose;
    Vector3 half_extents;
};
// Over the meshes (only those whose first culling flag is set when visible_only) and terrains, in the root node's
// frame; empty bounds give the root's pose without scale and zero half extents. False (out untouched) for a dead
// unit.
bool unit_c_api_box(UnitHandle unit, bool visible_only, UnitOrientedBox *out);

// keys: a 0-terminated path of at most 8 IdString32 keys ("lights" or "cameras", the object's name, the property
// and its component). The value, or 3.4028235e38 when the path finds nothing (or the unit is dead).
f32 unit_c_api_get_property(UnitHandle unit, const u32 *keys);
// Every object of the kind with that name gets the value.
void unit_c_api_set_property(UnitHandle unit, f32 value, const u32 *keys);

} // namespace ironfern
