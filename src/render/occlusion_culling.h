// The occlusion test of a CullingResult against the occluders an occluder search found (occluder_search.h): an entry
// is hidden when its store slot's bounding sphere (centre c, radius r) lies wholly inside the five planes of some
// occluder, n·c - d >= r for each; a sphere that crosses any one plane is not hidden by that occluder. The test writes
// all ones to the mask of an entry it keeps and 0 to one it hides; the compaction that follows keeps unmasked entries
// and never-culled ones.
//
//     result.wait_obb_culling();
//     result.compact_visible(false, skip_rects);
//     result.start_occlusion_culling(allocator, &set);   // after the search's wait; may start nothing
//     if (result.pending) {
//         result.wait_occlusion_culling();
//         result.compact_visible(false, skip_rects);
//     }
//
// CullingResult::start_occlusion_culling queues chunks of OCCLUSION_CHUNK entries (through indices when they are
// set) with one ThreadPool::add_tasks call; the occluders' planes are copied, broadcast to four lanes, into a block
// the group's records share, so the set may change once the launch returns. Entries whose slot is at or past the
// store's live count are culled. Launch and wait on the thread that owns the result; the store must not change
// while tasks are pending.
#pragma once

#include "render/camera_projection.h"
#include "render/culling_result.h"

namespace ironfern {

inline constexpr u32 OCCLUSION_CHUNK = 512;

struct alignas(16) OcclusionCullingTask : CullingTask {
    const CullableSoA *store = nullptr;
    const u32 *indices = nullptr;
    // occluder_count × 5 planes × {nx, ny, nz, d}, each component in four lanes.
    const f32 (*planes)[4] = nullptr;
    u32 occluder_count = 0;
    u32 *mask = nullptr;
};

// Whether the sphere lies inside all five planes of the occluder that starts at planes; the order of operations is
// the one the kernel keeps in each lane.
inline bool sphere_behind_occluder(const FrustumPlane *planes, f32 cx, f32 cy, f32 cz, f32 r)
{
    for (u32 p = 0; p < 5; ++p) {
        const FrustumPlane &q = planes[p];
        if (!(q.nx * cx + q.ny * cy + q.nz * cz - q.d >= r))
            return false;
    }
    return true;
}

// The kernel as the tasks run it, for one record: exposed for measurement.
void run_occlusion_culling(OcclusionCullingTask &task);

} // namespace ironfern
