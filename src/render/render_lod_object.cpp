/*
 * Chooses which meshes of an object to draw from how large the object looks on screen. The
 * constructor copies steps, bounds and handles; link must then turn the mesh handles into dense
 * indices, since select_meshes appends the references as they stand. Messages can later force a
 * step, change the bounds or move the object to another node. select_meshes takes a valid forced
 * step at once, and otherwise compares the size from lod_screen_size with each step's bounds.
 */
#include "render/render_lod_object.h"

#include "render/lod_object.h"
#include "render/mesh_object.h"
#include "render/message_list.h"
#include "render/render_object_lookup.h"
#include "render/render_scene_graph.h"
#include "render/unit_templates.h"
#include "scene/scene_graph.h"

#include <cstring>

namespace ironfern {

f32 lod_screen_size(const Matrix4x4 &world, const Matrix4x4 &view_projection, f32 radius)
{
    const f32 *w = world.m;
    const f32 *vp = view_projection.m;
    f32 low = 0.0f, high = 0.0f;
    for (u32 corner = 0; corner < 8; ++corner) {
        // Each bit of corner picks the sign on one axis: corner 5, binary 101, gives (r, -r, r).
        const f32 c[4] = {(corner & 1) ? radius : -radius, (corner & 2) ? radius : -radius,
                          (corner & 4) ? radius : -radius, 1.0f};
        f32 q[4];
        for (u32 j = 0; j < 4; ++j)
            q[j] = c[0] * w[j] + c[1] * w[4 + j] + c[2] * w[8 + j] + c[3] * w[12 + j];
        // Only the y and w columns of the view-projection matter.
        const f32 py = q[0] * vp[1] + q[1] * vp[5] + q[2] * vp[9] + q[3] * vp[13];
        const f32 pw = q[0] * vp[3] + q[1] * vp[7] + q[2] * vp[11] + q[3] * vp[15];
        // The small offset keeps a corner with pw = 0 from dividing by zero.
        const f32 y = py / (pw + 0.0001f);
        if (corner == 0) {
            // Seeded from a real corner; starting from 0 would stretch the spread of an object
            // that lies wholly above or below the centre.
            low = high = y;
        } else {
            // NaN must survive to the caller, where it matches no step.
            low = y < low || y != y ? y : low;
            // y != y is true only for NaN. Once stored it stays, as later comparisons with it are
            // false.
            high = y > high || y != y ? y : high;
        }
    }
    const f32 s = (high - low) * 0.5f;
    // A spread from -0.3 to 0.5 gives 0.4. The test is false for NaN, so NaN is returned as it is.
    return s >= 1.0f ? 1.0f : s;
}

RenderLODObject::RenderLODObject(Allocator &allocator, const LODObject &object, const Array<MeshObject *> &meshes)
    : RenderObject(RENDER_OBJECT_TYPE_LOD_OBJECT), node(object.node),
      scene_graph_handle(object.scene_graph ? object.scene_graph->render_handle : NO_SCENE_GRAPH),
      bounds_min{object.bounding_volume[0], object.bounding_volume[1], object.bounding_volume[2], 1.0f},
      bounds_max{object.bounding_volume[3], object.bounding_volume[4], object.bounding_volume[5], 1.0f},
      radius(object.bounding_volume[6]), culling_flags(object.description->culling_flags), steps(allocator)
{
    const Array<LODStep> &source = object.description->steps;
    steps.resize(source.size());
    for (u32 s = 0; s < source.size(); ++s) {
        const LODStep &from = source[s];
        RenderLODStep &step = steps[s];
        step.upper_bound = from.upper_bound;
        step.lower_bound = from.lower_bound;
        step.meshes.resize(from.meshes.size());
        for (u32 i = 0; i < from.meshes.size(); ++i) {
            const u32 index = from.meshes[i];
            const MeshObject *mesh = index < meshes.size() ? meshes[index] : nullptr;
            // A mesh without a render side has handle -1, which is NONE as a reference.
            step.meshes[i] = {RENDER_OBJECT_TYPE_MESH, mesh ? u32(mesh->handle) : LODMeshRef::NONE};
        }
    }
}

void RenderLODObject::link(const RenderObjectLookup &lookup)
{
    RenderObject *graph = scene_graph_handle == NO_SCENE_GRAPH ? nullptr : lookup.object_by_handle(scene_graph_handle);
    scene_graph = graph && graph->type_id == RENDER_OBJECT_TYPE_SCENE_GRAPH ? static_cast<RenderSceneGraph *>(graph)
                                                                             : nullptr;
    // Overwrites each handle with an index, so this may run only once for a set of steps: a second
    // pass would look the indices up as handles.
    for (RenderLODStep &step : steps)
        for (LODMeshRef &ref : step.meshes)
            if (ref.reference != LODMeshRef::NONE)
                ref.reference = lookup.index_by_handle(ref.reference);
}

void RenderLODObject::apply_message(u32 sub_operation, const void *payload, const RenderObjectLookup &lookup)
{
    const char *data = static_cast<const char *>(payload) + MESSAGE_PAYLOAD_HEADER;
    switch (sub_operation) {
    case LOD_SET_STATIC_SELECT: {
        i32 step;
        std::memcpy(&step, data, 4);
        // -1 returns the object to the choice by screen size.
        static_select = step >= 0 && u32(step) < steps.size() ? step : -1;
        break;
    }
    case LOD_SET_BOUNDING_VOLUME: {
        f32 v[7];
        std::memcpy(v, data, sizeof v);
        bounds_min = {v[0], v[1], v[2], 1.0f};
        bounds_max = {v[3], v[4], v[5], 1.0f};
        radius = v[6];
        break;
    }
    case LOD_SET_ORIENTATION_NODE: {
        u32 words[2];
        std::memcpy(words, data, sizeof words);
        RenderObject *graph = lookup.object_by_handle(words[0]);
        scene_graph = graph && graph->type_id == RENDER_OBJECT_TYPE_SCENE_GRAPH
                          ? static_cast<RenderSceneGraph *>(graph)
                          : nullptr;
        node = words[1];
        // The graph was looked up above, so no handle is left to resolve.
        scene_graph_handle = NO_SCENE_GRAPH;
        break;
    }
    default:
        break;
    }
}

Matrix4x4 RenderLODObject::world_matrix() const
{
    return scene_graph && node < scene_graph->current.size() ? scene_graph->current[node] : Matrix4x4::identity();
}

void RenderLODObject::append_step(const RenderLODStep &step, Array<u32> &out)
{
    for (const LODMeshRef &ref : step.meshes)
        if (ref.reference != LODMeshRef::NONE)
            out.push_back(ref.reference);
}

void RenderLODObject::select_meshes(const Matrix4x4 &view_projection, Array<u32> &out, f32 multiplier) const
{
    if (static_select >= 0 && u32(static_select) < steps.size()) {
        append_step(steps[u32(static_select)], out);
        return;
    }
    // The clamp to 1 comes before the multiplier, so t can exceed 1. With a size of 0.4 and a
    // multiplier of 1.5, t = 0.6 draws a step from 0.5 to 1 but not one from 0.25 to 0.5. The
    // lower bound is exclusive, so steps that meet at 0.5 do not both draw at t = 0.5.
    const f32 t = lod_screen_size(world_matrix(), view_projection, radius) * multiplier;
    for (const RenderLODStep &step : steps)
        if (step.lower_bound < t && t <= step.upper_bound)
            append_step(step, out);
}

} // namespace ironfern
