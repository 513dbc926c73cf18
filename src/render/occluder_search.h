// The occluder search: for one camera, up to max_occluders box faces of the occluder set's store, each turned into an
// occluder of five planes that bound the region behind the face as seen from the camera (plane 0 the face's own
// plane, planes 1-4 on its edges, every normal pointing into the hidden region: p is behind when n·p - d >= 0 for
// all five). Candidates are the boxes that survive a box test against the view-projection matrix with zero size
// thresholds, taken by the share of the screen they cover (larger first, equal shares larger slot first); a box gives
// one occluder per face the camera sees from outside whose edge from its first to its second corner is at least
// min_edge long, and a box whose sphere is already hidden by an occluder built so far gives none. Purely geometric:
// no depth buffer.
//
//     OccluderSearch *search = launch_find_occluders(set);   // queues the box test and the search, never waits
//     ... frustum culling of the view's results ...
//     search->wait();                                         // set.found and set.planes are valid from here
//
// Launch and wait on one thread (the one that owns the set); the search runs as one pool task that waits for its box
// test there. The set, its store and its camera must stay as they are until the wait, which must follow every
// launch exactly once and frees the search.
#pragma once

#include "foundation/locked_allocator.h"
#include "foundation/math_types.h"
#include "foundation/thread_pool.h"
#include "render/camera_projection.h"
#include "render/culling_result.h"

#include <atomic>

namespace ironfern {

class RenderCamera;

inline constexpr u32 OCCLUDER_PLANES = 5;

// Filled by the owner per view; found and planes are written by the search.
struct OccluderSet {
    // The search context and the occlusion task groups come from it.
    Allocator *allocator = nullptr;
    u32 max_occluders = 0;
    // The shortest face edge, in world units, that may make an occluder.
    f32 min_edge = 0.0f;
    // Room for max_occluders × OCCLUDER_PLANES planes; occluder k is planes 5 k ... 5 k + 4.
    FrustumPlane *planes = nullptr;
    u32 found = 0;
    CullableSoA *store = nullptr;
    ThreadPool *pool = nullptr;
    // Its pose's fourth row is the position, its second row the forward axis; its projection type chooses how the
    // edge planes are built.
    const RenderCamera *camera = nullptr;
    Matrix4x4 view_projection = Matrix4x4::identity();
};

class OccluderSearch {
public:
    // Waits for the search (running queued tasks meanwhile), frees the arrays, then the search itself.
    void wait();

    Allocator *allocator;
    // The box test's arrays and task group; locked, as the group is freed on the pool thread that runs the search.
    LockedAllocator arrays;
    CullingResult inner;
    OccluderSet *set;
    ThreadPoolTask task;
    CullableSoA *store;
    ThreadPool *pool;
    std::atomic<i32> done{0};

    OccluderSearch(Allocator &allocator_, OccluderSet &set_);
    ~OccluderSearch();
    OccluderSearch(const OccluderSearch &) = delete;
    OccluderSearch &operator=(const OccluderSearch &) = delete;
};

// Builds the search from set.allocator, queues the box test of set.store against set.view_projection and then the
// "find_occluders_task"; returns at once. A store without live objects finds nothing.
OccluderSearch *launch_find_occluders(OccluderSet &set);

// The search as its task runs it, after the box test has been queued: exposed for measurement.
void run_find_occluders(OccluderSearch &search);

} // namespace ironfern
