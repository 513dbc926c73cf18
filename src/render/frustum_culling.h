// Frustum culling of CullingResults on the thread pool: the bounding-sphere test against a camera's six planes, the
// projected oriented-box test that also measures each object's rectangle on screen and drops objects smaller than
// the size thresholds in both directions, and compaction as a task. Each launch gives every result with a store one
// task group (pending) and queues all tasks of all results with one ThreadPool::add_tasks call; it never waits. The
// kernels run four entries at a time on float4 lanes over the store's arrays (sixteen with AVX-512, with equal
// outputs), with the test's parameters broadcast to four lanes once per task record.
//
// Sphere: chunks of SPHERE_CHUNK entries over the store's live count; an object is culled when its sphere lies
// wholly outside some plane. Box: chunks of BOX_CHUNK over the result's count rounded up to four, through indices
// when they are set; an object is culled when all eight corners of its box lie outside one clip plane, or when its
// rectangle is narrower than the x threshold and lower than the y threshold (fractions of the screen). A box with a
// corner at or behind the near plane covers the whole screen. Lanes at or past the store's live count are culled.
//
// Launches and waits on one thread (the one that owns the results); tasks on workers and waiting threads. The store
// must not change while tasks are pending.
#pragma once

#include "foundation/math_types.h"
#include "render/culling_result.h"

namespace ironfern {

class RenderCamera;

inline constexpr u32 SPHERE_CHUNK = 1024;
inline constexpr u32 BOX_CHUNK = 128;

struct alignas(16) SphereCullingTask : CullingTask {
    const CullableSoA *store = nullptr;
    // 6 planes × {nx, ny, nz, d}, each component in four lanes.
    alignas(16) f32 planes[24][4];
    u32 *mask = nullptr;
};

struct alignas(16) BoxCullingTask : CullingTask {
    const CullableSoA *store = nullptr;
    const u32 *indices = nullptr;
    // The view-projection matrix row by row, then the x and y thresholds, each in four lanes.
    alignas(16) f32 view_projection[16][4];
    alignas(16) f32 threshold_x[4];
    alignas(16) f32 threshold_y[4];
    f32 *rect_min_x = nullptr;
    f32 *rect_min_y = nullptr;
    f32 *rect_max_x = nullptr;
    f32 *rect_max_y = nullptr;
    u32 *mask = nullptr;
};

struct alignas(16) BuildIndirectionTask : CullingTask {
    CullingResult *result = nullptr;
    bool by_slot = false;
    bool skip_rects = false;
};

// Result i against cameras[i]'s planes (as its last update_frustum left them).
void launch_sphere_frustum_culling(u32 n, CullingResult *results, Allocator &allocator,
                                   const RenderCamera *const *cameras, ThreadPool &pool);
// Result i against view-projection matrix i with thresholds x i and y i.
void launch_obb_frustum_culling(u32 n, CullingResult *results, Allocator &allocator, const Matrix4x4 *matrices,
                                ThreadPool &pool, const f32 *x_thresholds, const f32 *y_thresholds);
// One task per result running compact_visible (by_slot, skip_rects).
void launch_build_indirection(u32 n, CullingResult *results, Allocator &allocator, bool by_slot, bool skip_rects,
                              ThreadPool &pool);

// The kernels as the tasks run them, for one record: exposed for measurement. They run sixteen lanes a step where
// the processor has AVX-512 and four otherwise, with equal outputs; the four-lane forms are exposed so both can be
// compared.
void run_sphere_culling(SphereCullingTask &task);
void run_sphere_culling_four_lanes(SphereCullingTask &task);
void run_box_culling(BoxCullingTask &task);
void run_box_culling_four_lanes(BoxCullingTask &task);

} // namespace ironfern
