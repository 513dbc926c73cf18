/*
 * Keeps a light's description, its material's shader binding and its entry in the culling set in
 * agreement as messages change it. A data message goes from apply to set_description, which
 * compares old and new values, updates the culling entry, stores the description and rebinds only
 * if the type or shadow flag changed. A material message replaces the handle, resolves it to a
 * pointer and binds, in that order, since binding uses only the pointer. The volume test and the
 * bounds calculation must read the same fields for each type, or a changed light would keep
 * outdated bounds.
 */
#include "render/render_light.h"

#include "render/cullable_objects.h"
#include "render/material.h"
#include "render/message_list.h"
#include "render/render_material.h"
#include "render/render_object_lookup.h"
#include "render/render_scene_graph.h"
#include "scene/scene_graph.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace render_light_detail {

// A material's conditions hold their values, not the light: a material may be bound again after its light is gone.
u32 condition_value(const u32 *, u32, void *context)
{
    // The context pointer is the value itself packed into a pointer, never an address to follow.
    return u32(reinterpret_cast<uintptr_t>(context));
}

// Directional lights have no case here and bind with the value 0, as does any unknown type.
u32 type_condition_value(u32 type)
{
    switch (type) {
    case LIGHT_TYPE_OMNI: return LIGHT_TYPE_OMNI_ID;
    case LIGHT_TYPE_SPOT: return LIGHT_TYPE_SPOT_ID;
    case LIGHT_TYPE_BOX: return LIGHT_TYPE_BOX_ID;
    default: return 0;
    }
}

// Whether the volume of next differs from that of current, judged by next's type.
bool volume_changed(const LightDescription &current, const LightDescription &next)
{
    switch (next.type) {
    case LIGHT_TYPE_OMNI: return next.falloff_end != current.falloff_end;
    case LIGHT_TYPE_SPOT:
        return next.falloff_end != current.falloff_end || next.spot_angle_end != current.spot_angle_end;
    case LIGHT_TYPE_BOX:
        // A box light reuses the falloff and spot-angle fields as corner coordinates, so these six
        // comparisons cover exactly the minimum and maximum that light_volume_bounds builds.
        return next.falloff_start != current.falloff_start || next.box_min_y != current.box_min_y ||
               next.spot_angle_start != current.spot_angle_start || next.falloff_end != current.falloff_end ||
               next.spot_angle_end != current.spot_angle_end || next.box_max_z != current.box_max_z;
    default: return false;
    }
}

} // namespace render_light_detail

namespace rld = render_light_detail;

void light_volume_bounds(const LightDescription &d, Vector4 &min, Vector4 &max)
{
    const f32 r = d.falloff_end;
    switch (d.type) {
    case LIGHT_TYPE_OMNI:
        min = {-r, -r, -r, 1.0f};
        max = {r, r, r, 1.0f};
        break;
    case LIGHT_TYPE_SPOT: {
        // The spot angle is the full opening, hence the half. With a falloff end of 10 and an
        // angle of 60 degrees in radians, w is 5 and the box runs from (-5, 0, -5) to (5, 10, 5).
        const f32 w = r * std::sin(d.spot_angle_end * 0.5f);
        min = {-w, 0.0f, -w, 1.0f};
        max = {w, r, w, 1.0f};
        break;
    }
    case LIGHT_TYPE_BOX:
        min = {d.falloff_start, d.box_min_y, d.spot_angle_start, 1.0f};
        max = {d.falloff_end, d.spot_angle_end, d.box_max_z, 1.0f};
        break;
    case LIGHT_TYPE_DIRECTIONAL:
        min = {-1.0f, -1.0f, -1.0f, 1.0f};
        max = {1.0f, 1.0f, 1.0f, 1.0f};
        break;
    default: break;
    }
}

// Copies handles only; the scene_graph and material pointers stay null until they are resolved. A
// missing material, or one whose handle is still -1, becomes LIGHT_NO_MATERIAL_HANDLE.
RenderLight::RenderLight(const Light &light)
    : RenderObject(RENDER_OBJECT_TYPE_LIGHT), node(i32(light.node)),
      scene_graph_handle(light.scene_graph ? light.scene_graph->render_handle : NO_SCENE_GRAPH),
      description(light.description),
      material_handle(light.material && light.material->handle != -1 ? u32(light.material->handle)
                                                                     : LIGHT_NO_MATERIAL_HANDLE)
{}

RenderLight::RenderLight(const LightDescription &description_in, const Matrix4x4 &pose_in)
    : RenderObject(RENDER_OBJECT_TYPE_LIGHT), pose(pose_in), description(description_in)
{}

RenderLight::RenderLight(i32 node_in, u32 scene_graph_handle_in)
    : RenderObject(RENDER_OBJECT_TYPE_LIGHT), node(node_in), scene_graph_handle(scene_graph_handle_in)
{}

// The reference points into the graph's matrices or at this light's pose, so it must not outlive
// either.
const Matrix4x4 &RenderLight::world_matrix() const
{
    // A node index from data that the graph does not hold must not read past its matrices.
    if (node == FREE_STANDING || !scene_graph || node < 0 || u32(node) >= scene_graph->current.size())
        return pose;
    return scene_graph->current[u32(node)];
}

void RenderLight::resolve_material(const RenderObjectLookup &lookup)
{
    RenderObject *object = material_handle == LIGHT_NO_MATERIAL_HANDLE ? nullptr : lookup.object_by_handle(material_handle);
    // The type check guards the cast: a handle that names another kind of object leaves the light
    // without a material.
    material = object && object->type_id == RENDER_OBJECT_TYPE_MATERIAL ? static_cast<RenderMaterial *>(object) : nullptr;
}

void RenderLight::bind_material(ShaderManager *manager)
{
    if (!material || !manager)
        return;
    // The shadow condition's value is the masked flag bit itself, or 0 when the light casts none.
    const RenderIntrinsic conditions[2] = {
        {LIGHT_TYPE_CONDITION, rld::condition_value,
         reinterpret_cast<void *>(uintptr_t(rld::type_condition_value(description.type)))},
        {LIGHT_CAST_SHADOWS_CONDITION, rld::condition_value,
         reinterpret_cast<void *>(uintptr_t(description.flags & LIGHT_CASTS_SHADOWS))},
    };
    const RenderIntrinsicNode node_list = {conditions, 2, nullptr};
    material->bind_shader(*manager, material->data, &node_list, 0);
}

void RenderLight::set_description(CullableObjects &lights_set, u32 index, const LightDescription &next,
                                  ShaderManager *manager)
{
    const LightDescription current = description;
    const bool type_changed = next.type != current.type;
    // Without a scene graph, index and lights_set are not touched.
    if (scene_graph) {
        // A type change moves the volume even when the values stay: an omni light must not keep a spot's box.
        if (rld::volume_changed(current, next) || (type_changed && next.type != LIGHT_TYPE_DIRECTIONAL)) {
            Vector4 min{}, max{};
            light_volume_bounds(next, min, max);
            lights_set.set_bounds(index, min, max);
        }
        if (type_changed)
            lights_set.set_flags(index, culling_flags(next.type));
    }
    // Stored before binding, because bind_material reads the type and flags from the member. The
    // exclusive or below picks out changed bits, so other flags alone cause no rebind.
    description = next;
    if (type_changed || ((next.flags ^ current.flags) & LIGHT_CASTS_SHADOWS))
        bind_material(manager);
}

void RenderLight::apply(CullableObjects &lights_set, u32 index, u32 sub_operation, const void *payload,
                        const RenderObjectLookup &lookup, ShaderManager *manager)
{
    // The message's values start after the header and are copied out bytewise, so they need no
    // particular alignment. Other sub-operations are ignored.
    const char *data = static_cast<const char *>(payload) + MESSAGE_PAYLOAD_HEADER;
    if (sub_operation == LIGHT_SET_DATA) {
        LightDescription next;
        std::memcpy(&next, data, sizeof next);
        set_description(lights_set, index, next, manager);
    } else if (sub_operation == LIGHT_SET_MATERIAL) {
        std::memcpy(&material_handle, data, 4);
        resolve_material(lookup);
        bind_material(manager);
    }
}

} // namespace ironfern
