/*
 * Tests culling entries four at a time against occluder planes and writes one mask word per entry.
 * The launch makes a group of chunk records, points them at one shared block of planes widened to
 * four lanes, and queues the tasks. Each task runs the kernel over its own range and then raises
 * its done flag. The kernel reads the store and the planes without locking, so both must stay
 * unchanged until the tasks have finished.
 */
#include "render/occlusion_culling.h"

#include "foundation/float4.h"
#include "foundation/thread_pool.h"
#include "render/cullable_soa.h"
#include "render/occluder_search.h"

namespace ironfern {
namespace occlusion_culling_detail {

void occlusion_task(void *data)
{
    auto &task = *static_cast<OcclusionCullingTask *>(data);
    run_occlusion_culling(task);
    // The release order makes the mask writes above visible to a thread that sees done set through
    // an acquire load.
    task.done.store(1, std::memory_order_release);
}

} // namespace occlusion_culling_detail

void run_occlusion_culling(OcclusionCullingTask &task)
{
    const CullableSoA &store = *task.store;
    const u32 live = store.live_count();
    const f32 *cx = store.center_x(), *cy = store.center_y(), *cz = store.center_z(), *radius = store.radius();
    const float4 zero = float4::zero();
    const u32 end = task.first + task.count;
    // Whole groups of four are handled even when count is not a multiple of four: first 0 and
    // count 6 touch entries 0 to 7. The mask, and indices when set, must therefore have room up to
    // the next multiple of four.
    for (u32 e = task.first; e < end; e += 4) {
        u32 slot[4], valid[4];
        for (u32 k = 0; k < 4; ++k) {
            const u32 s = task.indices ? task.indices[e + k] : e + k;
            valid[k] = s < live ? 0xffffffffu : 0u;
            // A slot past the live count reads slot 0 instead, which keeps the loads below in
            // range; its zero in valid clears the mask word at the end.
            slot[k] = s < live ? s : 0;
        }
        // With no valid lane there is nothing to load. This also covers an empty store, where even
        // slot 0 holds no live sphere.
        if (!(valid[0] | valid[1] | valid[2] | valid[3])) {
            zero.store_bits(task.mask + e);
            continue;
        }
        const float4 x = float4::set(cx[slot[0]], cx[slot[1]], cx[slot[2]], cx[slot[3]]);
        const float4 y = float4::set(cy[slot[0]], cy[slot[1]], cy[slot[2]], cy[slot[3]]);
        const float4 z = float4::set(cz[slot[0]], cz[slot[1]], cz[slot[2]], cz[slot[3]]);
        const float4 r = float4::set(radius[slot[0]], radius[slot[1]], radius[slot[2]], radius[slot[3]]);
        // All five planes of an occluder in every lane, without a branch per plane: which plane a sphere crosses
        // depends on where it stands, so a branch there would mispredict about half the time. The only branch is the
        // one that stops once all four spheres are hidden.
        float4 hidden = zero;
        const f32(*plane)[4] = task.planes;
        for (u32 o = 0; o < task.occluder_count; ++o, plane += 20) {
            // With normal (1, 0, 0) and d 2, a sphere at x 5 is 3 inside the plane: radius 3
            // passes, radius 3.5 crosses it. A NaN compares false, so it leaves the entry visible.
            float4 inside = cmp_ge(float4::load(plane[0]) * x + float4::load(plane[1]) * y +
                                       float4::load(plane[2]) * z - float4::load(plane[3]),
                                   r);
            for (u32 p = 4; p < 20; p += 4)
                inside = inside & cmp_ge(float4::load(plane[p]) * x + float4::load(plane[p + 1]) * y +
                                             float4::load(plane[p + 2]) * z - float4::load(plane[p + 3]),
                                         r);
            hidden = hidden | inside;
            // The value 15 is all four lanes' sign bits. A lane standing in with slot 0 can delay
            // this exit but cannot change the result, as valid clears it below.
            if (hidden.sign_bits() == 15)
                break;
        }
        // Keeps the lanes that are valid and not hidden; swapping the operands would invert the
        // test.
        and_not(hidden, float4::load_bits(valid)).store_bits(task.mask + e);
    }
}

void CullingResult::start_occlusion_culling(Allocator &allocator, const OccluderSet *set)
{
    // These returns come before any group is made and leave pending untouched, so the caller has
    // to look at pending before it waits.
    if (count == 0 || !store || !set || set->found == 0)
        return;
    namespace ocd = occlusion_culling_detail;
    CullingTaskGroup *group =
        make_chunked_culling_task_group<OcclusionCullingTask>(allocator, *set->pool, count, OCCLUSION_CHUNK);
    // At five planes per occluder, 3 occluders give 60 components and 960 bytes. The kernel's
    // stride of 20 relies on the same layout.
    const u32 components = set->found * OCCLUDER_PLANES * 4;
    const u64 size = u64(components) * 16;
    MemoryBlock block = allocator.allocate(size, 16);
    if (!block.pointer)
        allocation_failed(allocator, size, 16);
    group->shared = block.pointer;
    auto *lanes = static_cast<f32(*)[4]>(block.pointer);
    // Walks the planes as one flat run of floats, which needs FrustumPlane to be exactly nx, ny,
    // nz, d with no padding.
    const f32 *from = &set->planes[0].nx;
    for (u32 c = 0; c < components; ++c)
        lanes[c][0] = lanes[c][1] = lanes[c][2] = lanes[c][3] = from[c];
    for (u32 k = 0; k < group->record_count; ++k) {
        OcclusionCullingTask &t = group->task<OcclusionCullingTask>(k);
        t.store = store;
        t.indices = indices;
        t.planes = lanes;
        t.occluder_count = set->found;
        t.mask = mask;
    }
    // Set before queueing, because the queue call receives only this result and not the group.
    pending = group;
    queue_culling_tasks(1, this, allocator, *set->pool, ocd::occlusion_task, "occlusion_culling");
}

} // namespace ironfern
