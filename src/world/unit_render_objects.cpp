// A unit's render objects: made from the resource in a fixed order (meshes, terrains, cameras, lights, LOD objects,
// the LOD objects last because they list the meshes), registered with the world's render proxy, found by name,
// shown and hidden, and released in the same order. Missing materials fall back and are reported; none stops the
// unit.
#include "world/unit.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "render/baked_lighting.h"
#include "render/camera.h"
#include "render/light.h"
#include "render/lod_object.h"
#include "render/material.h"
#include "render/material_manager.h"
#include "render/material_resource.h"
#include "render/mesh_object.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/resource_manager.h"
#include "script/script_data.h"
#include "terrain/terrain.h"
#include "terrain/terrain_decoration.h"
#include "world/world.h"

namespace ironfern {
namespace unit_render_detail {

const char CATEGORY[] = "Unit";

// Scans in list order, so when two objects share a name the lower index wins. Empty slots are
// skipped, which keeps name_of from being called on a null object. The name_of argument lets one
// loop serve types that hold their name as a field and types that return it from a method.
template <class T, class NameOf> u32 find_by_name(const Array<T> &objects, u32 name, NameOf name_of)
{
    for (u32 i = 0; i < objects.size(); ++i)
        if (objects[i] && name_of(*objects[i]) == name)
            return i;
    return Unit::NOT_FOUND;
}

// The first material a material resource stores, copied; null for a set without materials.
Material *copy_first_material(const MaterialResource &resource, Allocator &allocator)
{
    // A resource is either a single material, built directly, or a set, from which one has to be
    // picked.
    if (!resource.is_set())
        return resource.create_material(allocator);
    const MaterialManager *set = resource.set();
    // An absent set, an empty one and one whose first record holds no material all end as null,
    // which callers report like a missing resource.
    if (!set || set->records.size() == 0 || !set->records[0].material)
        return nullptr;
    // The copy belongs to the caller and has to go back through Material::destroy with the same
    // allocator.
    return Material::make_clone(allocator, *set->records[0].material, 0);
}

void warn_light_material(u64 name)
{
    log_warning(CATEGORY, format_message("Cannot retrieve material resource: `%s` to bind to light",
                                         format_id64(IdString64::from_id(name))));
}

} // namespace unit_render_detail

namespace urd = unit_render_detail;

void Unit::create_render_objects()
{
    RenderWorldProxy &proxy = m_world->render_world();
    create_meshes();
    create_terrains();

    const u32 camera_count = m_resource->cameras.size();
    // The list gets its full size first and is filled by index, so a camera's index in the unit
    // equals its index in the resource.
    cameras.resize(camera_count);
    for (u32 i = 0; i < camera_count; ++i) {
        Camera *camera = m_allocator->make_new<Camera>(*m_allocator, *m_resource->cameras[i]);
        // The object points at the unit's own graph member, so it must be released before the unit
        // goes. The pointer is set before the proxy is told of the object.
        camera->scene_graph = &scene_graph;
        cameras[i] = camera;
        proxy.create_camera(*camera);
    }

    create_lights();

    // A plain pointer list in mesh order, so position i here is mesh i of the unit; meshes without
    // a render side are listed too. It lives on temporary memory and ends with this function.
    TempAllocator scratch;
    Array<MeshObject *> mesh_objects(scratch);
    for (const UnitMesh &entry : meshes)
        mesh_objects.push_back(entry.mesh);
    const u32 lod_count = m_resource->lod_objects.size();
    lod_objects.resize(lod_count);
    for (u32 i = 0; i < lod_count; ++i) {
        LODObject *lod = m_allocator->make_new<LODObject>(*m_resource->lod_objects[i]);
        lod->scene_graph = &scene_graph;
        lod_objects[i] = lod;
        proxy.create_lod_object(*lod, mesh_objects);
    }
}

void Unit::create_meshes()
{
    RenderWorldProxy &proxy = m_world->render_world();
    const u32 count = m_resource->meshes.size();
    meshes.resize(count);
    for (UnitMesh &entry : meshes)
        entry = {nullptr, true};
    // The resource's per-slot map, when it has one, wins over the spawn material.
    const bool slot_map = m_resource->material_slots.size() != 0;
    // The choice between slot map and spawn material was made once above and holds for the whole
    // unit; the two sources are not mixed between meshes.
    for (u32 i = 0; i < count; ++i) {
        const MeshTemplate &mesh_template = *m_resource->meshes[i];
        MeshObject *mesh = m_allocator->make_new<MeshObject>(*m_allocator, mesh_template, mesh_template.geometry);
        meshes[i].mesh = mesh;
        if (slot_map)
            mesh->bind_slot_materials(*m_resource, m_resource_manager);
        else
            mesh->bind_materials(material_set, IdString64::from_id(m_resource->name));
        mesh->scene_graph = &scene_graph;
        // destroy_render_objects asks the same question before it unregisters the mesh, so the
        // answer must not change during the mesh's life.
        if (mesh->needs_render_side())
            proxy.create_mesh_object(*mesh);
    }
}

// The material is looked for in two steps: the unit's own, then the resource manager's fallback
// with a warning. If both are absent the unit goes on without terrains.
void Unit::create_terrains()
{
    const u32 count = m_resource->terrains.size();
    terrains.resize(count);
    for (Terrain *&terrain : terrains)
        terrain = nullptr;
    if (count == 0)
        return;
    const MaterialResource *material = material_resource;
    const char *unit_name = format_id64(IdString64::from_id(m_resource->name));
    if (!material) {
        log_warning(urd::CATEGORY, format_message("Terrain unit `%s` is missing its material", unit_name));
        if (m_resource_manager)
            material = static_cast<const MaterialResource *>(
                m_resource_manager->get_fallback(MaterialResource::RESOURCE_TYPE));
    }
    if (!material) {
        log_error(urd::CATEGORY,
                  format_message("Could not create terrain in unit `%s` since it does not have a material",
                                 format_id64(IdString64::from_id(m_resource->name))));
        // The list already holds count null entries; emptying it makes its size agree with what
        // exists, and find_terrain then answers NOT_FOUND.
        terrains.resize(0);
        return;
    }
    RenderWorldProxy &proxy = m_world->render_world();
    TerrainDecoration *decoration = m_world->terrain_decoration();
    for (u32 i = 0; i < count; ++i) {
        Terrain *terrain = m_allocator->make_new<Terrain>(*m_allocator, *m_resource->terrains[i], material, *m_world);
        terrain->scene_graph = &scene_graph;
        terrains[i] = terrain;
        if (terrain->needs_render_side())
            proxy.create_terrain(*terrain);
        // A world may have no decoration system. The matching remove is in destroy_render_objects
        // and has to come before the terrain is deleted.
        if (decoration)
            decoration->add(*terrain);
    }
}

// The light is made in every case. A template with material 0 gets a null material silently; a
// named material that cannot be found or copied gives a null material and a warning.
void Unit::create_lights()
{
    RenderWorldProxy &proxy = m_world->render_world();
    const u32 count = m_resource->lights.size();
    lights.resize(count);
    for (u32 i = 0; i < count; ++i) {
        const LightTemplate &light_template = *m_resource->lights[i];
        Material *material = nullptr;
        if (light_template.material != 0) {
            const MaterialResource *resource = nullptr;
            // Asking can_get first leaves resource null for an unavailable name, so the case ends
            // in the warning below.
            if (m_resource_manager &&
                m_resource_manager->can_get(MaterialResource::RESOURCE_TYPE, light_template.material))
                resource = static_cast<const MaterialResource *>(
                    m_resource_manager->get(MaterialResource::RESOURCE_TYPE, light_template.material));
            if (resource)
                material = urd::copy_first_material(*resource, *m_allocator);
            if (material)
                proxy.create_material(*material);
            else
                urd::warn_light_material(light_template.material);
        }
        // From here the material belongs to the light: it is destroyed through light->material,
        // either with the unit or when set_light_material replaces it.
        Light *light = m_allocator->make_new<Light>(light_template, material);
        light->scene_graph = &scene_graph;
        lights[i] = light;
        proxy.create_light(*light);
    }
}

// Each object leaves the proxy before its memory is freed, because the handle is read from the
// object itself. The lists end empty, so a second call finds nothing to release.
void Unit::destroy_render_objects()
{
    RenderWorldProxy &proxy = m_world->render_world();
    for (UnitMesh &entry : meshes) {
        // A mesh the unit does not own is only dropped from the list; freeing it is left to its
        // owner.
        if (!entry.owned || !entry.mesh)
            continue;
        if (entry.mesh->needs_render_side())
            proxy.destroy_mesh_object(*entry.mesh);
        m_allocator->make_delete(entry.mesh);
        entry.mesh = nullptr;
    }
    meshes.resize(0);
    TerrainDecoration *decoration = m_world->terrain_decoration();
    for (Terrain *terrain : terrains) {
        if (!terrain)
            continue;
        // The world's destructor destroys its units before the decoration system, so the system
        // can still be told here.
        if (decoration)
            decoration->remove(*terrain);
        // A handle of -1 means no render object was made, as for a terrain without a render side.
        // Without the test the cast would turn -1 into 4294967295 and ask for that object's
        // destruction.
        if (terrain->handle != -1)
            proxy.destroy_object(u32(terrain->handle));
        m_allocator->make_delete(terrain);
    }
    terrains.resize(0);
    for (Camera *camera : cameras) {
        // The references are released while the camera's data still exists. There is no null test,
        // since create_render_objects fills each camera slot.
        release_script_data_lua_refs(camera->data);
        proxy.destroy_object(u32(camera->handle));
        m_allocator->make_delete(camera);
    }
    cameras.resize(0);
    for (Light *light : lights) {
        if (light->material) {
            // The material's handle has to be read before the material is destroyed, and the
            // pointer is cleared so that deleting the light finds no freed material.
            proxy.destroy_object(u32(light->material->handle));
            Material::destroy(*m_allocator, light->material);
            light->material = nullptr;
        }
        proxy.destroy_object(u32(light->handle));
        m_allocator->make_delete(light);
    }
    lights.resize(0);
    for (LODObject *lod : lod_objects) {
        proxy.destroy_object(u32(lod->handle));
        m_allocator->make_delete(lod);
    }
    lod_objects.resize(0);
}

u32 Unit::find_mesh_index(IdString32 name_id) const
{
    // The shared helper expects a list of object pointers, while here the mesh sits inside an
    // entry, hence the separate loop. The first match wins here too.
    for (u32 i = 0; i < meshes.size(); ++i)
        if (meshes[i].mesh && meshes[i].mesh->name == name_id.id)
            return i;
    return NOT_FOUND;
}

u32 Unit::find_camera_index(IdString32 name_id) const
{
    return urd::find_by_name(cameras, name_id.id, [](const Camera &c) { return c.name; });
}

u32 Unit::find_light_index(IdString32 name_id) const
{
    return urd::find_by_name(lights, name_id.id, [](const Light &l) { return l.name; });
}

u32 Unit::find_lod_object(IdString32 name_id) const
{
    return urd::find_by_name(lod_objects, name_id.id, [](const LODObject &l) { return l.name(); });
}

u32 Unit::find_terrain(IdString32 name_id) const
{
    return urd::find_by_name(terrains, name_id.id, [](const Terrain &t) { return t.name(); });
}

// Applies the material to each mesh that has a render side and accepts the slot. The result is the
// name replaced on the last mesh changed, or 0 if none changed: with two meshes holding A and then
// B in the slot, B is returned.
IdString64 Unit::set_material(IdString32 slot, const MaterialResource *resource)
{
    RenderWorldProxy &proxy = m_world->render_world();
    // The resource may keep the material under another name than the slot's; without a resource
    // the slot's own id is passed on.
    const u32 source_slot = resource ? resource->material_name_for_slot(slot.id) : slot.id;
    u64 previous = 0;
    for (UnitMesh &entry : meshes) {
        MeshObject *mesh = entry.mesh;
        if (!mesh || !mesh->needs_render_side())
            continue;
        const MaterialChange change = mesh->set_material(slot.id, resource, source_slot);
        // No material in the answer means this mesh was not changed, so nothing is sent for it.
        if (!change.material)
            continue;
        m_world->note_render_objects_removed();
        // The old material is dropped from the render side only if it had a handle and the proxy
        // is recording.
        if (change.previous_handle != -1 && proxy.recording())
            proxy.destroy_object(u32(change.previous_handle));
        // The new material is made known to the proxy before the mesh posts its handles and
        // materials.
        proxy.create_material(*change.material);
        mesh->post_material_handles();
        mesh->post_materials();
        previous = change.previous_name;
    }
    // Done once after the loop, so the baked lighting sees the final materials of all meshes.
    if (BakedLighting *baked = m_world->baked_lighting())
        baked->reapply_unit(this);
    return IdString64::from_id(previous);
}

// The old material is released before the new one is looked up, so a failed lookup leaves the
// light without a material. While rendering is disabled the call changes nothing.
void Unit::set_light_material(Light &light, IdString64 material_name)
{
    RenderWorldProxy &proxy = m_world->render_world();
    if (!proxy.rendering_enabled())
        return;
    if (light.material) {
        proxy.destroy_object(u32(light.material->handle));
        Material::destroy(*m_allocator, light.material);
        // The light must not keep the freed material, whatever follows.
        light.set_material(nullptr);
        m_world->note_render_objects_removed();
    }
    // Name 0 asks for removal only, which is finished at this point, and gives no warning.
    if (material_name.id == 0)
        return;
    const MaterialResource *resource = nullptr;
    if (m_resource_manager && m_resource_manager->can_get(MaterialResource::RESOURCE_TYPE, material_name.id))
        resource = static_cast<const MaterialResource *>(
            m_resource_manager->get(MaterialResource::RESOURCE_TYPE, material_name.id));
    Material *material = resource ? urd::copy_first_material(*resource, *m_allocator) : nullptr;
    if (!material) {
        urd::warn_light_material(material_name.id);
        return;
    }
    proxy.create_material(*material);
    m_world->note_render_objects_added();
    // The description is copied, changed in one field and set as a whole, so the light's other
    // values are kept.
    LightDescription description = light.description;
    description.material = material_name.id;
    light.set_data(description);
    light.set_material(material);
}

// Applies one state to the whole unit, overriding what set_visibility or set_mesh_visibility did
// to single meshes; earlier states are not remembered.
void Unit::set_unit_visibility(bool visible)
{
    for (UnitMesh &entry : meshes)
        if (entry.mesh)
            entry.mesh->set_visibility(visible, 255);
    for (LODObject *lod : lod_objects)
        lod->set_visibility(visible ? 1 : 0);
    for (Terrain *terrain : terrains)
        if (terrain)
            terrain->set_visibility(visible ? 1 : 0);
    for (Light *light : lights)
        light->set_enabled(visible);
    // Cloths follow with physics.
}

bool Unit::has_visibility_group(IdString32 group) const
{
    return m_resource->visibility_group_index(group.id) >= 0;
}

void Unit::set_visibility(IdString32 group, bool visible)
{
    const i32 index = m_resource->visibility_group_index(group.id);
    if (index < 0)
        return;
    // The reader keeps group entries below the resource's mesh count, which is the unit's.
    for (u32 mesh : m_resource->visibility_groups[u32(index)].list)
        if (meshes[mesh].mesh)
            meshes[mesh].mesh->set_visibility(visible, 255);
}

// The index comes from the caller and is checked: in a unit of 3 meshes, 0 to 2 are valid and 3 is
// warned about and ignored. Unlike the group and unit calls, which pass 255, this one lets the
// caller choose the mask.
void Unit::set_mesh_visibility(u32 mesh, bool visible, u8 mask)
{
    if (mesh >= meshes.size() || !meshes[mesh].mesh) {
        log_warning(urd::CATEGORY,
                    format_message("set_mesh_visibility: mesh %u is not in unit `%s` (%u meshes); ignored", mesh,
                                   format_id64(resource_name(this)), meshes.size()));
        return;
    }
    meshes[mesh].mesh->set_visibility(visible, mask);
}

} // namespace ironfern
