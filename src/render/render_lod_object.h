// The render side of a LODObject: its steps (each an upper and a lower screen-size bound and the meshes it draws),
// its bounds and radius, culling flags, the node that places it and a step forced by script. Built on the main
// thread by RenderWorldProxy::create_lod_object from the record's render allocator (it reads the LODObject and the
// unit's meshes, writes only itself), then handed to the renderer thread: the render world links it when the create
// message is applied (mesh handles become the meshes' dense indices, the scene-graph handle the render-side graph),
// applies messages 1 to 3 through apply and destroys it. select_meshes is called by render jobs at once and only
// reads.
//
// Screen size s of the object under a view-projection VP: the eight corners (+-r, +-r, +-r, 1) of the cube of half
// size r = radius, placed by the node's world matrix W, projected as c W VP; s is half the spread of their
// y / (w + 0.0001), at most 1. With a multiplier k, a step with lower < s k <= upper draws its meshes; all matching
// steps draw (overlapping ones draw a mesh twice), none in a gap or when s k is NaN.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "render/render_object.h"

namespace ironfern {

class LODObject;
class MeshObject;
class RenderObjectLookup;
class RenderSceneGraph;

struct LODMeshRef {
    static constexpr u32 NONE = 0xffffffffu;
    u32 type_id;
    // The mesh's render handle until linked, its dense index afterwards; NONE for a mesh without a render side.
    u32 reference;
};

struct RenderLODStep {
    explicit RenderLODStep(Allocator &allocator) : meshes(allocator) {}
    RenderLODStep(RenderLODStep &&) noexcept = default;
    f32 upper_bound = 0.0f;
    f32 lower_bound = 0.0f;
    Array<LODMeshRef> meshes;
};

// Half the spread of the projected y of the corners, clamped to 1 (NaN stays NaN).
f32 lod_screen_size(const Matrix4x4 &world, const Matrix4x4 &view_projection, f32 radius);

class alignas(16) RenderLODObject final : public RenderObject {
public:
    static constexpr u32 NO_SCENE_GRAPH = 0xffffffffu;

    // Steps from the description; each mesh index names one of meshes (the unit's, in order), referenced by its
    // render handle.
    RenderLODObject(Allocator &allocator, const LODObject &object, const Array<MeshObject *> &meshes);
    ~RenderLODObject() override = default;

    // The scene graph from its handle (null when that handle names no graph), every mesh handle to its dense
    // index (NONE when no object has it).
    void link(const RenderObjectLookup &lookup);
    // Messages 1 to 3 (payload from the type id on); 0 is the render world's. A static select that names no step
    // chooses by screen size.
    void apply_message(u32 sub_operation, const void *payload, const RenderObjectLookup &lookup);

    // Appends the dense indices of the meshes of the chosen steps to out.
    void select_meshes(const Matrix4x4 &view_projection, Array<u32> &out, f32 multiplier) const;
    // The node's world matrix (identity without a graph or node).
    Matrix4x4 world_matrix() const;

    u32 node;
    u32 scene_graph_handle;
    const RenderSceneGraph *scene_graph = nullptr;
    Vector4 bounds_min;
    Vector4 bounds_max;
    f32 radius;
    u32 culling_flags;
    i32 static_select = -1;
    Array<RenderLODStep> steps;

private:
    static void append_step(const RenderLODStep &step, Array<u32> &out);
};

} // namespace ironfern
