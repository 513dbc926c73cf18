// One frame of a cascaded shadow map. For each slice, from the last to the first, render_cascades fits an
// orthographic light camera around the sphere of the slice's part of the main view, snaps it to whole texels so the
// shadow stays put while the main camera moves, gives every slice the last slice's far plane, and publishes the
// matrices shaders look the shadow up with; then it culls the shadow casters of all slices together on the thread
// pool (spheres, boxes with a four-texel size limit, cascade coverage, occlusion), records each slice's set-up and
// closing streams and starts its "render_kernel" jobs, and waits for all of them before it returns.
//
// The pieces it is made of are exposed for their tests and for the benchmark. Renderer thread; the culling tasks and
// drawing jobs it starts read the render world, which must not change until it returns.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class Allocator;
class CascadedShadowMapping;
class RenderCamera;
class ThreadPool;
struct CullingResult;
struct ResourceGeneratorContext;

// The centre a slice's light box is fitted around: the slice sphere's centre c (radius r), moved along the main
// camera's forward axis f by r minus c's distance from the camera position p when the sphere holds p, so that it
// just reaches back to the camera; a sphere that does not hold p keeps its centre.
Vector3 cascade_fitted_centre(const Vector3 &c, f32 r, const Vector3 &p, const Vector3 &f);
// The pose of a slice's light camera before snapping: rows X, Y = d, Z, T. Z is (1, 0, 0) made orthogonal to d, or
// (0, 0, 1) made orthogonal to d when d lies (nearly) along the x axis; T is the fitted centre moved back along d by
// extrusion.
Matrix4x4 cascade_light_pose(const Vector3 &d, const Vector3 &c, f32 r, const Vector3 &p, const Vector3 &f,
                             f32 extrusion);
// Moves the pose's translation along its X and Z rows so its coordinates on them are whole multiples of 2r / a and
// 2r / b (a and b: the slice's size in texels). An axis whose step is not a positive finite number is left alone.
void snap_cascade_to_texels(Matrix4x4 &pose, f32 r, u32 a, u32 b);

// What a slice publishes.
struct CascadeShadowMatrices {
    Matrix4x4 world_to_shadow;
    Matrix4x4 view_to_shadow; // projection × slice texture transform
    Vector3 scale;            // (u, depth, v) per view-space (x, y, z)
    Vector3 bias;
    f32 depth_bias;
};
// For a slice camera (after update_frustum), the slice's viewport {x, y, w, h} in a target of width × height texels,
// padding texels and the user bias u. r is the slice sphere's radius.
CascadeShadowMatrices cascade_shadow_matrices(const RenderCamera &camera, const f32 (&viewport)[4], u32 width,
                                              u32 height, u32 padding, f32 r, f32 u);

// One slice's part of the casters' culling: its camera's planes for the sphere test, its view-projection and
// four-texel thresholds for the box test, its cascade index for the coverage marks, and the result it fills.
struct CascadeCullingSlice {
    const RenderCamera *camera = nullptr;
    Matrix4x4 view_projection;
    f32 threshold_x = 0.0f;
    f32 threshold_y = 0.0f;
    u32 cascade = 0;
    CullingResult *result = nullptr;
    // When set (both), filled with the kept objects' ids and type words, in the order of the kept slots.
    u32 *ids = nullptr;
    u32 *type_words = nullptr;
};

// The shadow casters of several slices culled in one pass over their store: each task takes a chunk of slots and,
// slice after slice in the order given (increasing cascade index), runs the sphere test, keeps the slots that pass
// or are never culled, runs the box test on them and keeps the visible ones, while the chunk's arrays are still in
// cache. Cascades 0 to 3 cover: an object whose rectangle in an earlier one of them lies strictly inside (-1, 1)
// is left out of the later slices, and skips their box test. The answers equal those of each slice's own sphere
// test, compaction by slot, box test and filter_cascade_coverage in turn. Every result names the same store and has
// count set to its live count. launch queues the tasks on the pool (one per SPHERE_CHUNK slots); wait waits for
// them and leaves in each result the kept slots in indices[0, count), in slot order and zeroed up to the next
// multiple of four, with nothing pending (masks and rectangles hold the chunks' working values), and the ids and
// type words of those slots in ids[0, count) and type_words[0, count) where the slice gives them (room for the live
// count each). The launching thread waits; slices and results must stay until then.
class CascadeCasterCulling {
public:
    void launch(u32 n, const CascadeCullingSlice *slices, Allocator &allocator, ThreadPool &pool);
    void wait();

    // What the tasks share; known to the implementation only.
    struct Shared;

private:
    Shared *m_shared = nullptr;
};

// The cutter material's matrix variable that receives the slice camera's pose.
inline constexpr u32 CASCADE_CUTTER_POSE = 0xa6f45827u;
// Sort key bit of the stream that closes a slice.
inline constexpr u64 CASCADE_CLOSING_KEY = u64(1) << 45;

// The whole frame: d is the unit light direction (or zero), u the user depth bias, e the light extrusion distance.
// Records into render contexts appended to the context's list and advances counter by the slice count. Without a
// device, a list of render contexts, a main camera or a job manager it records nothing.
void render_cascades(CascadedShadowMapping &modifier, u64 base_key, u32 *counter, const Vector3 &d,
                     ResourceGeneratorContext &context, f32 u, f32 e);

} // namespace ironfern
