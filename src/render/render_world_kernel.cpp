// RenderWorld: what the "render_kernel" jobs draw for each visible object, and the per-view light records.
#include "render/render_world.h"

#include "foundation/temp_allocator.h"
#include "render/callback_object.h"
#include "render/render_camera.h"
#include "render/render_light.h"
#include "render/render_line_objects.h"
#include "render/render_lod_object.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/render_resource.h"
#include "render/render_world_view.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace render_world_kernel_detail {

// The smallest difference the light records divide by, as the lighting modifiers use.
constexpr f32 MIN_DIVISOR = 0.0001f;

// Negative, zero and NaN differences become 0.0001 as well, so a reciprocal of the result stays
// positive and at most 10000.
f32 at_least_divisor(f32 difference)
{
    return difference > MIN_DIVISOR ? difference : MIN_DIVISOR;
}

// Whether a visible mesh of a LOD step is drawn: it must be meant for viewports and shown.
bool lod_mesh_drawn(const RenderMeshObject &mesh)
{
    return (mesh.flags & RENDER_CULLING_VIEWPORT_VISIBLE) && (mesh.visibility & 1);
}

} // namespace render_world_kernel_detail

namespace rwk = render_world_kernel_detail;

void RenderWorld::render_items(const RenderDrawContext &draw, const u32 *ids, const u32 *types, u32 count,
                               f32 lod_multiplier) const
{
    RenderContext &context = *draw.render_context;
    const RenderCamera &camera = *draw.camera;
    TempAllocator scratch;
    Array<u32> selected(scratch);
    for (u32 i = 0; i < count; ++i) {
        const u32 index = ids[i];
        RenderObject *object = index < m_objects.size() ? m_objects[index] : nullptr;
        // An item is passed over when its index is out of range, its slot is empty, or the slot
        // holds another kind than the item names. The casts below rest on this check.
        if (!object || m_types[index] != types[i])
            continue;
        switch (types[i]) {
        case RENDER_OBJECT_TYPE_MESH:
            static_cast<const RenderMeshObject *>(object)->render(context, camera, 0, &draw);
            break;
        case RENDER_OBJECT_TYPE_LINE_OBJECTS: {
            // Each drawer is one item, so one job alone touches its vertices.
            auto *lines = static_cast<RenderLineObjects *>(object);
            lines->update_line_objects();
            lines->render(context, camera, draw.device, draw.resources, draw.variables);
            break;
        }
        case RENDER_OBJECT_TYPE_LOD_OBJECT: {
            // One array serves all LOD objects of the call, so it is emptied first, or the meshes
            // chosen for an earlier one could be drawn again.
            selected.resize(0);
            static_cast<const RenderLODObject *>(object)->select_meshes(draw.view_projection, selected, lod_multiplier);
            for (u32 mesh_index : selected) {
                // These indices come from the LOD object and not from ids, so the check at the top
                // of the loop has not covered them.
                if (mesh_index >= m_objects.size() || !m_objects[mesh_index] ||
                    m_types[mesh_index] != RENDER_OBJECT_TYPE_MESH)
                    continue;
                const auto &mesh = *static_cast<const RenderMeshObject *>(m_objects[mesh_index]);
                if (rwk::lod_mesh_drawn(mesh))
                    mesh.render(context, camera, 0, &draw);
            }
            break;
        }
        case RENDER_OBJECT_TYPE_CALLBACK_OBJECT: {
            auto *callback = static_cast<CallbackRenderObject *>(object);
            const CallbackObject &d = callback->description;
            // The callback is given its own index first and the rest of the batch after it: as
            // item 3 of 50 it gets 47 indices. The loop still moves on by one item, so the others
            // are also drawn here.
            if (d.draw)
                d.draw(d.user_data, const_cast<RenderDrawContext *>(&draw), ids + i, count - i);
            break;
        }
        default:
            // GUIs, terrains, particle drawables and APEX renderables have no render side in a world yet.
            break;
        }
    }
}

// Appends to out without emptying it. Lights that are passed over leave no gap, so a record's
// place in out need not be its light's place in lights.
void build_frustum_light_records(const RenderLight *const *lights, u32 count, Array<FrustumLightRecord> &out)
{
    for (u32 i = 0; i < count; ++i) {
        const RenderLight &light = *lights[i];
        const LightDescription &d = light.description;
        // Equal falloff distances pass this test; the divisor's lower limit below deals with them.
        if ((d.flags & LIGHT_DISABLED) || d.intensity == 0.0f || d.color[0] + d.color[1] + d.color[2] == 0.0f ||
            d.falloff_end == 0.0f || d.falloff_end < d.falloff_start ||
            (d.type != LIGHT_TYPE_OMNI && d.type != LIGHT_TYPE_SPOT))
            continue;
        // The pose is unscaled, so its row 1, copied as the direction, has unit length unless the
        // axis was too short and became zeros. Row 3 is the position.
        const Matrix4x4 pose = normalized_node_pose(light.scene_graph, light.node, light.pose);
        const bool spot = d.type == LIGHT_TYPE_SPOT;
        out.push_back(FrustumLightRecord{});
        FrustumLightRecord &r = out.back();
        std::memcpy(r.position, pose.m + 12, sizeof r.position);
        r.spot = spot ? 1.0f : 0.0f;
        std::memcpy(r.direction, pose.m + 4, sizeof r.direction);
        const f32 cos_start = std::cos(d.spot_angle_start * 0.5f);
        const f32 cos_end = std::cos(d.spot_angle_end * 0.5f);
        r.spot_start = spot ? 1.0f - cos_start : 0.0f;
        r.falloff_start = d.falloff_start;
        // With a falloff from 2 to 10 the scale is 1 / 8 = 0.125.
        r.falloff_scale = 1.0f / rwk::at_least_divisor(d.falloff_end - d.falloff_start);
        r.spot_scale = spot ? 1.0f - 1.0f / rwk::at_least_divisor(cos_end - cos_start) : 0.0f;
        for (u32 c = 0; c < 3; ++c)
            r.color[c] = d.color[c] * d.intensity;
    }
}

// Appends one record for each light whose material overrides the reflection map, then a closing
// one for global_specular. Even with no lights, out therefore gains one record.
void build_reflection_probe_records(const RenderLight *const *lights, u32 count, u32 global_specular,
                                    Array<ReflectionProbeRecord> &out)
{
    for (u32 i = 0; i < count; ++i) {
        const RenderLight &light = *lights[i];
        const RenderMaterial *material = light.material;
        if (!material)
            continue;
        u32 handle = RenderResource::NO_INDEX;
        // The search runs to the end, so the last override of that name wins. Stopping at the
        // shorter array keeps both reads in range.
        for (u32 k = 0; k < material->override_names.size() && k < material->override_handles.size(); ++k)
            if (material->override_names[k] == REFLECTION_MAP_RESOURCE)
                handle = material->override_handles[k];
        // Only the bits of NO_INDEX are compared, so a handle without an index is passed over
        // whatever its other bits hold.
        if ((handle & RenderResource::NO_INDEX) == RenderResource::NO_INDEX)
            continue;
        Vector4 min{0, 0, 0, 1}, max{0, 0, 0, 1};
        light_volume_bounds(light.description, min, max);
        ReflectionProbeRecord r{};
        r.map_handle = handle;
        r.pose = normalized_node_pose(light.scene_graph, light.node, light.pose);
        // The larger squared length of the two corners is kept: (-1, -2, -2) gives 9 and (2, 2, 2)
        // gives 12, so 12 is stored.
        const f32 min_squared = min.x * min.x + min.y * min.y + min.z * min.z;
        const f32 max_squared = max.x * max.x + max.y * max.y + max.z * max.z;
        r.radius_squared = min_squared > max_squared ? min_squared : max_squared;
        r.bounds_min[0] = min.x;
        r.bounds_min[1] = min.y;
        r.bounds_min[2] = min.z;
        r.bounds_max[0] = max.x;
        r.bounds_max[1] = max.y;
        r.bounds_max[2] = max.z;
        out.push_back(r);
    }
    // Added after the loop, so it follows every probe. It has no light to take a pose from and
    // gets the identity.
    ReflectionProbeRecord closing{};
    closing.map_handle = global_specular;
    closing.pose = Matrix4x4::identity();
    out.push_back(closing);
}

} // namespace ironfern
