// The render side of a MeshObject: one draw record per batch (the batch's range of the index buffer, the geometry's
// vertex buffer, declaration and index buffer handles and any draw resources added later), each batch's material
// handle and resolved render material, and what the drawing reads (node, bounds, skin, visibility, pass flags, merge
// group, sort value). Built on the main thread inside the proxy's create of the mesh (it reads the MeshObject and its
// materials and writes only itself and the stream), then handed to the renderer thread, which applies the mesh's
// messages to it and destroys it; render is called by several render jobs at once and only reads.
//
// Merge hashes: per batch, MurmurHash64A (seed 0) over the words {first index, primitive count, base vertex, vertex
// count, the render material's shader, the merge group, the draw record's handles, the render material's resource
// handles}, fed piece by piece so that no key length is too long. They are recomputed when materials, handles,
// overrides or the group change, never per frame.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "render/render_object.h"

namespace ironfern {

class MeshObject;
class RenderCamera;
class RenderContext;
struct RenderDrawContext;
struct ShaderInstanceLayer;
class RenderMaterial;
class RenderObjectLookup;
class RenderSceneGraph;
class ShaderManager;
class SkinData;
class VariableMapping;
struct BatchOverride;
struct DrawRecord;


struct MeshBatch {
    DrawRecord *draw_record;
    // Low 24 bits 0xffffff: none, the batch is not drawn.
    u32 material_handle;
    RenderMaterial *render_material;
    u32 bone_set;
};

// Where a batch sorts: the mesh's depth lowered by batch_count x 2^-16 and clamped to [0, 1], then batch x 2^-16.
f32 mesh_batch_depth(f32 mesh_depth, u32 batch_count, u32 batch);

// The merge hash of one batch (see above).
u64 mesh_merge_hash(const DrawRecord &record, const RenderMaterial *material, u32 merge_group);

// The bone set's palette (every bone of the skin for bone_set 0xffffffff): for each bone b in order the transpose of
// offset[b] x world[node[b]] x inverse_world, as 16 floats. At most capacity matrices are written (what the
// destination declares); a bone whose node lies past world_count takes the identity as its node matrix. Returns the
// bone count written.
u32 skin_palette(f32 *out, u32 capacity, const Matrix4x4 &inverse_world, const Matrix4x4 *world, u32 world_count,
                 const SkinData &skin, u32 bone_set);

class alignas(64) RenderMeshObject final : public RenderObject {
public:
    static constexpr u32 NO_MATERIAL = 0xffffffu;
    static constexpr u32 ALL_BONES = 0xffffffffu;

    // The batches from the mesh's geometry (then its materials posted, message 8), or from its override table
    // when it has no geometry; none otherwise.
    RenderMeshObject(Allocator &allocator, MeshObject &mesh);
    ~RenderMeshObject() override;

    // Messages 0 and 3 to 10 (payload from the type id on); the render world does its own part of 0, 1, 2 and 9.
    // Message 8 binds nothing without a shader manager.
    void apply_message(u32 sub_operation, const void *payload, ShaderManager *manager);
    // Each batch's render material resolved from its handle, then every merge hash computed again.
    void update_merge_keys(const RenderObjectLookup &lookup);
    void set_merge_group(u32 group);
    void set_batch_overrides(u32 count, const BatchOverride *records);

    // Records one render job per drawable batch: depth from the explicit sort value or the camera, mirrored draws
    // flagged in header word 6 and kept apart from unmirrored ones by the merge hash's lowest bit. With a view's draw
    // context, each job's own constants take the template's variables (the mesh's world and last world matrices, the
    // camera's, its bounds, the material's resources, the view's variables and resources).
    void render(RenderContext &context, const RenderCamera &camera, u64 sort_key,
                const RenderDrawContext *draw = nullptr) const;
    // The node's world matrix (identity without a graph or node).
    Matrix4x4 world_matrix() const;

    // What a draw reads comes first, on the object's first cache line (the class is aligned to one): a shadow
    // view draws tens of thousands of meshes a frame, and each line more is one more wait on memory.
    u32 node;
    RenderSceneGraph *scene_graph = nullptr;
    Array<MeshBatch> batches;
    u64 shader_pass_flags;
    f32 explicit_sort_value = -1.0f;
    u32 flags;
    Allocator *allocator;
    u32 scene_graph_handle;
    u8 visibility;
    f32 bounding_volume[7];
    const SkinData *skin;
    u32 merge_group = 0;
    // The skin-weight count of the last material binding, the argument of its num_skin_weights condition.
    u32 skin_weight_count = 0;

private:
    void free_batches();
    void apply_job_variables(DrawRecord &job, const ShaderInstanceLayer &binding, const RenderMaterial &material,
                             const Matrix4x4 &world, const RenderCamera &camera, const RenderDrawContext &draw) const;
    // A skinned mesh's palettes of the batch's bone set into the job's constants, at every destination of the
    // template's "bones" (this frame's) and "last_bones" (last frame's) variables, each cut to its declared count.
    void write_skin_palettes(DrawRecord &job, const VariableMapping &mapping, const Matrix4x4 &world,
                             u32 bone_set) const;
};

} // namespace ironfern
