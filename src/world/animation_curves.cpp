/*
 * Turns an address of hashed name words into one read or one write on a unit's lights, cameras or
 * mesh materials. Both entry points pick the kind from the first word, walk that list of the unit
 * by object name and hand the rest of the address to a helper for the kind. The helpers compare
 * property words with the ids in g_ids. Writes reach every light, camera or mesh with the name,
 * while reads stop at the first. The caller's address must hold as many words as its kind uses:
 * four for lights, three for cameras, six for meshes.
 */
#include "world/animation_curves.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/camera.h"
#include "render/light.h"
#include "render/material.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "world/unit.h"

namespace ironfern {
namespace animation_curves_detail {
namespace {

constexpr f32 DEGREES_TO_RADIANS = 0.017453292f;
constexpr f32 SMALLEST_RANGE = 1e-6f;

struct Ids {
    u32 lights = IdString32("lights").id;
    u32 cameras = IdString32("cameras").id;
    u32 meshes = IdString32("meshes").id;
    u32 materials = IdString32("materials").id;
    u32 color = IdString32("color").id;
    u32 enabled = IdString32("enabled").id;
    u32 intensity = IdString32("intensity").id;
    u32 falloff_start = IdString32("falloff_start").id;
    u32 falloff_end = IdString32("falloff_end").id;
    u32 spot_angle_start = IdString32("spot_angle_start").id;
    u32 spot_angle_end = IdString32("spot_angle_end").id;
    u32 vertical_fov = IdString32("vertical_fov").id;
    u32 near_range = IdString32("near_range").id;
    u32 far_range = IdString32("far_range").id;
    u32 axes[4] = {IdString32("x").id, IdString32("y").id, IdString32("z").id, IdString32("w").id};
};

// Hashed once at load rather than behind a guard on each call: scripts read these properties every frame.
const Ids g_ids;

// 0 .. 3 for "x" .. "w", -1 for any other id.
i32 axis_of(u32 component)
{
    for (i32 k = 0; k < 4; ++k)
        if (g_ids.axes[k] == component)
            return k;
    return -1;
}

// Only an exact zero, of either sign, is replaced; a negative or tiny range passes through
// unchanged.
f32 nonzero_range(f32 value)
{
    return value == 0.0f ? SMALLEST_RANGE : value;
}

void set_light(Light &light, u32 property, u32 component, f32 value)
{
    const Ids &id = g_ids;
    if (property == id.color) {
        // The setter takes a whole colour, so the other two channels are read back first: with
        // {0.2, 0.4, 0.6}, component "y" and value 1 it gets {0.2, 1, 0.6}. A component of "w" or
        // none sends the present colour again.
        const i32 axis = axis_of(component);
        Vector3 color{light.description.color[0], light.description.color[1], light.description.color[2]};
        if (axis == 0)
            color.x = value;
        else if (axis == 1)
            color.y = value;
        else if (axis == 2)
            color.z = value;
        light.set_color(color);
    } else if (property == id.enabled) {
        // A curve may pass through values between 0 and 1, so the switch has a threshold: 0.5
        // itself disables, 0.51 enables.
        light.set_enabled(value > 0.5f);
    } else if (property == id.intensity) {
        light.set_intensity(value);
    } else if (property == id.falloff_start) {
        light.set_falloff_start(value);
    } else if (property == id.falloff_end) {
        light.set_falloff_end(value);
    } else if (property == id.spot_angle_start) {
        light.set_spot_angle_start(value);
    } else if (property == id.spot_angle_end) {
        light.set_spot_angle_end(value);
    }
}

f32 get_light(const Light &light, u32 property, u32 component)
{
    const Ids &id = g_ids;
    const LightDescription &d = light.description;
    if (property == id.color) {
        const i32 axis = axis_of(component);
        // The bound keeps "w", axis 3, out of the colour's three channels; it and an unknown
        // component, axis -1, read NO_VALUE.
        return axis >= 0 && axis < 3 ? d.color[axis] : AnimationCurves::NO_VALUE;
    }
    if (property == id.enabled)
        return light.is_enabled() ? 1.0f : 0.0f;
    if (property == id.intensity)
        return d.intensity;
    if (property == id.falloff_start)
        return d.falloff_start;
    if (property == id.falloff_end)
        return d.falloff_end;
    if (property == id.spot_angle_start)
        return d.spot_angle_start;
    if (property == id.spot_angle_end)
        return d.spot_angle_end;
    return AnimationCurves::NO_VALUE;
}

void set_camera(Camera &camera, u32 property, f32 value)
{
    const Ids &id = g_ids;
    // A value of 60 becomes about 1.0472 radians. Zero skips the conversion, so the 1e-6 stored
    // for it is already in radians.
    if (property == id.vertical_fov)
        camera.set_vertical_fov(value == 0.0f ? SMALLEST_RANGE : value * DEGREES_TO_RADIANS, 0);
    else if (property == id.near_range)
        camera.set_near_range(nonzero_range(value));
    else if (property == id.far_range)
        camera.set_far_range(nonzero_range(value));
}

f32 get_camera(const Camera &camera, u32 property)
{
    const Ids &id = g_ids;
    // Comes back in radians as stored, so a value read here must be converted to degrees before it
    // goes to set_camera.
    if (property == id.vertical_fov)
        return camera.eyes[0].vertical_fov;
    if (property == id.near_range)
        return camera.near_range;
    if (property == id.far_range)
        return camera.far_range;
    return AnimationCurves::NO_VALUE;
}

void set_variable(Material &material, u32 variable, u32 component, f32 value)
{
    // A component of 0 sets the variable as one scalar; otherwise the id picks the element, "z"
    // giving index 2.
    if (component == 0)
        material.set_scalar(variable, value);
    else
        material.set_scalar_element(variable, axis_of(component), value);
}

// address: {"meshes", mesh name, "materials", slot, variable, component}.
void set_mesh_material(Unit &unit, const u32 *address, f32 value)
{
    const u32 slot = address[3], variable = address[4], component = address[5];
    for (const UnitMesh &entry : unit.meshes) {
        MeshObject *mesh = entry.mesh;
        if (!mesh || mesh->name != address[1])
            continue;
        // Remembers that the slot name was found, even without a material behind it, so that the
        // search by resource name below runs only for a slot the geometry does not know.
        bool by_slot = false;
        if (mesh->geometry) {
            const Array<u32> &slots = mesh->geometry->material_slots;
            // The position in material_slots is also the position in the mesh's materials. The
            // first slot of that name decides; later duplicates are not looked at.
            for (u32 k = 0; k < slots.size() && !by_slot; ++k) {
                if (slots[k] != slot)
                    continue;
                by_slot = true;
                // A slot the mesh has no material for yet has nothing to set.
                if (k < mesh->materials.size() && mesh->materials[k])
                    set_variable(*mesh->materials[k], variable, component, value);
            }
        }
        if (by_slot)
            continue;
        for (Material *material : mesh->materials) {
            // An address word has 32 bits and a resource name 64, so the upper half is compared:
            // 0x1122334455667788 matches the word 0x11223344.
            if (!material || u32(material->name >> 32) != slot)
                continue;
            set_variable(*material, variable, component, value);
            log_warning("Unit", "Deprecated call to set_mesh_property with a material resource name. Use material "
                                "slot name instead!");
        }
    }
}

} // namespace
} // namespace animation_curves_detail

namespace acd = animation_curves_detail;

void AnimationCurves::set_unit_property(Unit &unit, const u32 *address, f32 value)
{
    const acd::Ids &id = acd::g_ids;
    if (address[0] == id.lights) {
        for (Light *light : unit.lights)
            if (light && light->name == address[1])
                acd::set_light(*light, address[2], address[3], value);
    } else if (address[0] == id.cameras) {
        for (Camera *camera : unit.cameras)
            if (camera && camera->name == address[1])
                acd::set_camera(*camera, address[2], value);
    } else if (address[0] == id.meshes && address[2] == id.materials) {
        acd::set_mesh_material(unit, address, value);
    }
}

f32 AnimationCurves::get_unit_property(const Unit &unit, const u32 *address)
{
    const acd::Ids &id = acd::g_ids;
    if (address[0] == id.lights) {
        // The first light of that name gives the answer, even when it is NO_VALUE for an unknown
        // property; a later one with the same name is not tried.
        for (const Light *light : unit.lights)
            if (light && light->name == address[1])
                return acd::get_light(*light, address[2], address[3]);
    } else if (address[0] == id.cameras) {
        for (const Camera *camera : unit.cameras)
            if (camera && camera->name == address[1])
                return acd::get_camera(*camera, address[2]);
    }
    return NO_VALUE;
}

} // namespace ironfern
