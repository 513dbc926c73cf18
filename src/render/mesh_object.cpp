// Material binding of unit meshes. A slot whose material cannot be had always gets the fallback material, whatever
// the error level: only the report depends on it. A slot left empty would be posted and drawn as no material.
#include "render/mesh_object.h"

#include "foundation/log.h"
#include "render/material.h"
#include "render/material_manager.h"
#include "render/material_resource.h"
#include "render/mesh_geometry.h"
#include "render/render_globals.h"
#include "render/unit_resource.h"
#include "resource/resource_manager.h"

#include <cstring>

namespace ironfern {

bool missing_materials_are_warnings()
{
    return render_globals_initialized() && !render_globals_missing_material_is_error();
}

MeshObject::MeshObject(Allocator &allocator_in) : allocator(&allocator_in), materials(allocator_in) {}

MeshObject::MeshObject(Allocator &allocator_in, const MeshTemplate &mesh, const MeshGeometry *geometry_in)
    : allocator(&allocator_in), flags(mesh.culling_flags), name(mesh.name), node(mesh.node), geometry(geometry_in),
      skin(mesh.skin), materials(allocator_in)
{
    std::memcpy(bounding_volume, mesh.bounding_volume, sizeof(bounding_volume));
    materials.resize(slot_count());
    for (Material *&material : materials)
        material = nullptr;
}

MeshObject::~MeshObject()
{
    for (Material *material : materials)
        Material::destroy(*allocator, material);
    tag = 0;
}

u32 MeshObject::slot_count() const
{
    return geometry ? geometry->material_slots.size() : 0;
}

void MeshObject::bind_materials(const MaterialManager *set, IdString64 unit_name)
{
    const u32 count = slot_count();
    materials.resize(count);
    for (u32 i = 0; i < count; ++i) {
        const u32 slot = geometry->material_slots[i];
        const Material *source = set ? set->find(slot) : nullptr;
        Material::destroy(*allocator, materials[i]);
        if (source) {
            materials[i] = Material::make_clone(*allocator, *source, 0);
            continue;
        }
        if (missing_materials_are_warnings())
            log_warning(
                "MeshObject",
                format_message("Failed looking up material: `%s` in material manager for mesh `%s` in unit `%s`",
                               format_id32(IdString32::from_id(slot)), format_id32(IdString32::from_id(name)),
                               format_id64(unit_name)));
        materials[i] = Material::make_fallback(*allocator);
    }
}

void MeshObject::bind_slot_materials(const UnitResource &unit, ResourceManager *resource_manager)
{
    const u32 count = slot_count();
    for (u32 i = 0; i < count; ++i) {
        const u32 slot = geometry->material_slots[i];
        const i32 entry = unit.material_slot_index(slot);
        const MaterialResource *resource = nullptr;
        if (entry >= 0 && resource_manager) {
            const u64 material = unit.material_slots[u32(entry)].material;
            if (resource_manager->can_get(MaterialResource::RESOURCE_TYPE, material))
                resource = static_cast<const MaterialResource *>(
                    resource_manager->get(MaterialResource::RESOURCE_TYPE, material));
        }
        // By index, so a geometry that names a slot twice binds both.
        if (resource) {
            set_material_at(i, resource, resource->material_name_for_slot(slot));
            continue;
        }
        if (missing_materials_are_warnings())
            log_warning("Unit",
                        format_message("Failed assigning a material to slot `%s` in mesh `%s` and unit `%s`",
                                       format_id32(IdString32::from_id(slot)), format_id32(IdString32::from_id(name)),
                                       format_id64(IdString64::from_id(unit.name))));
        set_material_at(i, nullptr, 0);
    }
}

MaterialChange MeshObject::set_material(u32 slot_name, const MaterialResource *resource, u32 material_name)
{
    const u32 count = slot_count();
    for (u32 i = 0; i < count; ++i)
        if (geometry->material_slots[i] == slot_name)
            return set_material_at(i, resource, material_name);
    return {};
}

MaterialChange MeshObject::set_material_at(u32 slot, const MaterialResource *resource, u32 material_name)
{
    while (materials.size() <= slot)
        materials.push_back(nullptr);
    MaterialChange change;
    if (Material *previous = materials[slot]) {
        change.previous_handle = previous->handle;
        change.previous_name = previous->name;
        Material::destroy(*allocator, previous);
        materials[slot] = nullptr;
    }
    Material *material = nullptr;
    if (resource && !resource->is_set()) {
        material = resource->create_material(*allocator);
    } else if (const MaterialManager *set = resource ? resource->set() : nullptr) {
        if (const Material *source = set->find(material_name))
            material = Material::make_clone(*allocator, *source, 1);
    }
    if (!material)
        material = Material::make_fallback(*allocator);
    materials[slot] = material;
    change.material = material;
    return change;
}

void MeshObject::set_visibility(bool visible, u8 mask)
{
    if (!is_registered())
        return;
    u8 v = visibility;
    if ((v & mask) == mask) {
        if (visible)
            return;
        v = u8(v & ~mask);
    } else {
        v = visible ? u8(v | mask) : u8(v & ~mask);
    }
    visibility = v;
    // Message 0 (flags and visibility) goes out with the stream's lists.
}

void MeshObject::set_flags(u32 value)
{
    if (value == flags)
        return;
    flags = value;
    if (!can_post())
        return;
    // Message 0 (flags and visibility) goes out with the stream's lists.
}

void MeshObject::set_bounding_volume(const f32 (&min)[3], const f32 (&max)[3], f32 radius)
{
    for (int k = 0; k < 3; ++k) {
        bounding_volume[k] = min[k];
        bounding_volume[3 + k] = max[k];
    }
    bounding_volume[6] = radius;
    if (!can_post())
        return;
    // Message 9 goes out with the stream's lists.
}

void MeshObject::post_material_handles()
{
    if (!can_post())
        return;
    // Message 2 goes out with the stream's lists.
}

void MeshObject::post_materials()
{
    if (!can_post())
        return;
    // Message 8 goes out with the stream's lists.
}

} // namespace ironfern
