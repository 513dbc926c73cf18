#include "render/occluder_search.h"

#include "foundation/array.h"
#include "foundation/memory.h"
#include "render/cullable_soa.h"
#include "render/frustum_culling.h"
#include "render/occlusion_culling.h"
#include "render/render_camera.h"

#include <algorithm>
#include <cmath>

namespace ironfern {
namespace occluder_search_detail {

struct Candidate {
    f32 area;
    u32 slot;
};

struct Vec {
    f32 x, y, z;
};

Vec operator-(Vec a, Vec b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec operator*(f32 s, Vec v)
{
    return {s * v.x, s * v.y, s * v.z};
}
f32 dot(Vec a, Vec b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec cross(Vec a, Vec b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Shorter than 1e-4 (or not a number) becomes zero: a plane with a zero normal and distance 0 holds no sphere of
// positive radius, so a degenerate face or edge hides nothing.
Vec unit(Vec v)
{
    const f32 length = std::sqrt(dot(v, v));
    if (!(length >= 1e-4f))
        return {0.0f, 0.0f, 0.0f};
    return {v.x / length, v.y / length, v.z / length};
}

// A screen coordinate in [-1, 1] as a share of the screen in [0, 1]; not a number counts as 0, so every area is a
// number and the ranking below a strict order.
f32 share(f32 v)
{
    const f32 s = v * 0.5f + 0.5f;
    return s > 0.0f ? (s < 1.0f ? s : 1.0f) : 0.0f;
}

// Corner k takes min or max on each axis: 0 (min, min, min), 1 (max, min, min), 2 (max, max, min), 3 (min, max,
// min), then 4-7 the same with z at max.
constexpr bool CORNER_MAX[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                   {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Wound so that (f1 - f0) × (f2 - f0) points into the box for a pose that does not mirror. A mirroring pose turns
// every winding round: then that normal points out of the box, the faces the camera sees from outside fail the
// facing test while the ones behind the box pass it, and with the camera inside the box every face passes and
// hides all around it. So for a mirroring pose the face's normal and its edge planes are reversed, which gives
// exactly what the unmirrored twin of the box gives.
constexpr u8 FACES[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {0, 3, 7, 4}, {1, 5, 6, 2}, {3, 2, 6, 7}, {1, 0, 4, 5}};

FrustumPlane plane_of(Vec n, Vec point)
{
    return {n.x, n.y, n.z, dot(n, point)};
}

bool hidden_by_any(const FrustumPlane *planes, u32 occluders, Vec c, f32 r)
{
    for (u32 o = 0; o < occluders; ++o)
        if (sphere_behind_occluder(planes + OCCLUDER_PLANES * o, c.x, c.y, c.z, r))
            return true;
    return false;
}

void find_occluders_task(void *data)
{
    auto &search = *static_cast<OccluderSearch *>(data);
    // Everything the search allocated of its own is freed inside: once done is published the waiter may free the
    // search, and nothing may touch it after that.
    run_find_occluders(search);
    search.done.store(1, std::memory_order_release);
}

MemoryBlock allocate_or_fail(Allocator &allocator, u64 size)
{
    MemoryBlock block = allocator.allocate(size, 16);
    if (size && !block.pointer)
        allocation_failed(allocator, size, 16);
    return block;
}

} // namespace occluder_search_detail

namespace osd = occluder_search_detail;

OccluderSearch::OccluderSearch(Allocator &allocator_, OccluderSet &set_)
    : allocator(&allocator_), arrays("find occluders", *default_allocator(), 16, 1),
      set(&set_), task{osd::find_occluders_task, this, "find_occluders_task"}, store(set_.store), pool(set_.pool)
{}

OccluderSearch::~OccluderSearch()
{
    arrays.deallocate(inner.mask);
    arrays.deallocate(inner.rect_min_x);
    arrays.deallocate(inner.rect_min_y);
    arrays.deallocate(inner.rect_max_x);
    arrays.deallocate(inner.rect_max_y);
}

void OccluderSearch::wait()
{
    pool->wait_for(done, 0);
    Allocator &from = *allocator;
    from.make_delete(this);
}

OccluderSearch *launch_find_occluders(OccluderSet &set)
{
    OccluderSearch *search = set.allocator->make_new<OccluderSearch>(*set.allocator, set);
    const u32 count = set.store ? (set.store->live_count() + 3) & ~3u : 0;
    const u64 bytes = u64(count) * 4;
    CullingResult &inner = search->inner;
    inner.mask = static_cast<u32 *>(osd::allocate_or_fail(search->arrays, bytes).pointer);
    inner.rect_min_x = static_cast<f32 *>(osd::allocate_or_fail(search->arrays, bytes).pointer);
    inner.rect_min_y = static_cast<f32 *>(osd::allocate_or_fail(search->arrays, bytes).pointer);
    inner.rect_max_x = static_cast<f32 *>(osd::allocate_or_fail(search->arrays, bytes).pointer);
    inner.rect_max_y = static_cast<f32 *>(osd::allocate_or_fail(search->arrays, bytes).pointer);
    inner.store = set.store;
    inner.count = count;
    // Zero thresholds: every box on screen is a candidate, however small; the ranking decides.
    const f32 no_threshold = 0.0f;
    launch_obb_frustum_culling(1, &inner, search->arrays, &set.view_projection, *set.pool, &no_threshold,
                               &no_threshold);
    set.pool->add_tasks(&search->task, 1, 0);
    return search;
}

void run_find_occluders(OccluderSearch &search)
{
    search.inner.wait_obb_culling();
    OccluderSet &set = *search.set;
    const CullableSoA *store = search.store;
    const u32 live = store ? store->live_count() : 0;
    const u32 capacity = set.planes ? set.max_occluders : 0;
    u32 j = 0;
    if (live > 0 && capacity > 0) {
        const CullingResult &inner = search.inner;
        Array<osd::Candidate> candidates(*default_allocator());
        candidates.set_capacity(live);
        const u32 *flags = store->flags();
        for (u32 slot = 0; slot < live; ++slot) {
            if (inner.mask[slot] == 0 && !(flags[slot] & CULLING_NEVER_CULLED))
                continue;
            const f32 width = osd::share(inner.rect_max_x[slot]) - osd::share(inner.rect_min_x[slot]);
            const f32 height = osd::share(inner.rect_max_y[slot]) - osd::share(inner.rect_min_y[slot]);
            candidates.push_back({height * width, slot});
        }
        std::sort(candidates.begin(), candidates.end(), [](const osd::Candidate &a, const osd::Candidate &b) {
            return a.area > b.area || (a.area == b.area && a.slot > b.slot);
        });

        const Matrix4x4 &camera_pose = set.camera->pose;
        const osd::Vec eye{camera_pose.m[12], camera_pose.m[13], camera_pose.m[14]};
        const osd::Vec forward{camera_pose.m[4], camera_pose.m[5], camera_pose.m[6]};
        const bool perspective = set.camera->projection_type == CAMERA_PROJECTION_PERSPECTIVE;
        const f32 min_edge_squared = set.min_edge * set.min_edge;
        FrustumPlane *planes = set.planes;
        for (const osd::Candidate &candidate : candidates) {
            if (j == capacity)
                break;
            const u32 s = candidate.slot;
            const osd::Vec centre{store->center_x()[s], store->center_y()[s], store->center_z()[s]};
            if (osd::hidden_by_any(planes, j, centre, store->radius()[s]))
                continue;
            const f32 lo[3] = {store->min_x()[s], store->min_y()[s], store->min_z()[s]};
            const f32 hi[3] = {store->max_x()[s], store->max_y()[s], store->max_z()[s]};
            f32 pose[16];
            for (u32 e = 0; e < 16; ++e)
                pose[e] = store->pose(e)[s];
            const osd::Vec x_axis{pose[0], pose[1], pose[2]}, y_axis{pose[4], pose[5], pose[6]};
            const osd::Vec z_axis{pose[8], pose[9], pose[10]};
            const f32 inwards = osd::dot(x_axis, osd::cross(y_axis, z_axis)) < 0.0f ? -1.0f : 1.0f;
            osd::Vec corners[8];
            for (u32 k = 0; k < 8; ++k) {
                const f32 x = osd::CORNER_MAX[k][0] ? hi[0] : lo[0];
                const f32 y = osd::CORNER_MAX[k][1] ? hi[1] : lo[1];
                const f32 z = osd::CORNER_MAX[k][2] ? hi[2] : lo[2];
                corners[k] = {x * pose[0] + y * pose[4] + z * pose[8] + pose[12],
                              x * pose[1] + y * pose[5] + z * pose[9] + pose[13],
                              x * pose[2] + y * pose[6] + z * pose[10] + pose[14]};
            }
            for (const u8(&face)[4] : osd::FACES) {
                if (j == capacity)
                    break;
                const osd::Vec f[4] = {corners[face[0]], corners[face[1]], corners[face[2]], corners[face[3]]};
                const osd::Vec e1 = f[1] - f[0], e2 = f[2] - f[0];
                // e2 is the face's diagonal, never shorter than the edge: only the edge from f0 to f1 is measured.
                const f32 shorter = std::min(osd::dot(e1, e1), osd::dot(e2, e2));
                if (!(shorter >= min_edge_squared))
                    continue;
                const osd::Vec n = inwards * osd::unit(osd::cross(e1, e2));
                const osd::Vec v = osd::unit(eye - f[0]);
                // Only a face the camera sees from outside.
                if (!(osd::dot(n, v) <= 0.0f && osd::dot(n, eye) - osd::dot(n, f[0]) <= 0.0f))
                    continue;
                FrustumPlane *occluder = planes + OCCLUDER_PLANES * j;
                occluder[0] = osd::plane_of(n, f[0]);
                for (u32 m = 0; m < 4; ++m) {
                    const osd::Vec a = f[m], b = f[(m + 1) & 3];
                    const osd::Vec edge_normal = inwards * (perspective ? osd::unit(osd::cross(a - eye, b - eye))
                                                                        : osd::unit(osd::cross(a - b, forward)));
                    occluder[m + 1] = osd::plane_of(edge_normal, a);
                }
                ++j;
            }
        }
    }
    set.found = j;
}

} // namespace ironfern
