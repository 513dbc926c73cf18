#include "render/culling_result.h"

#include "foundation/allocator.h"
#include "foundation/thread_pool.h"
#include "render/cullable_soa.h"

namespace ironfern {

void CullingResult::wait_pending()
{
    CullingTaskGroup *group = pending;
    if (!group)
        return;
    for (u32 k = 0; k < group->record_count; ++k)
        group->pool->wait_for(group->record(k).done, 0);
    Allocator &allocator = *group->allocator;
    if (group->records) {
        for (u32 k = 0; k < group->record_count; ++k)
            group->record(k).~CullingTask();
        allocator.deallocate(group->records);
    }
    allocator.deallocate(group->shared);
    allocator.make_delete(group);
    pending = nullptr;
}

void queue_culling_tasks(u32 n, CullingResult *results, Allocator &allocator, ThreadPool &pool,
                         void (*function)(void *), const char *name)
{
    u32 total = 0;
    for (u32 i = 0; i < n; ++i)
        if (results[i].store && results[i].pending)
            total += results[i].pending->record_count;
    if (total == 0)
        return;
    const u64 size = u64(total) * sizeof(ThreadPoolTask);
    MemoryBlock block = allocator.allocate(size, alignof(ThreadPoolTask));
    if (!block.pointer)
        allocation_failed(allocator, size, alignof(ThreadPoolTask));
    auto *descriptors = static_cast<ThreadPoolTask *>(block.pointer);
    u32 at = 0;
    for (u32 i = 0; i < n; ++i) {
        if (!results[i].store || !results[i].pending)
            continue;
        CullingTaskGroup &group = *results[i].pending;
        // Every record begins with its CullingTask: the record's address is the task's.
        for (u32 k = 0; k < group.record_count; ++k)
            descriptors[at++] = {function, &group.record(k), name};
    }
    pool.add_tasks(descriptors, total, 0);
    allocator.deallocate(descriptors);
}

namespace culling_result_detail {

// Branch-free, so a kept share near one half costs no mispredictions: every entry is written at j, and j moves on
// only for a kept one. By slot (a sphere test's whole store, of which a small view keeps a few in a thousand), blocks
// of entries that keep nothing are first passed over with one test: those entries' writes would all be overwritten.
template <bool BY_SLOT, bool SKIP_RECTS> u32 compact(CullingResult &r, u32 live, const u32 *flags)
{
    // Locals: a store through indices could alias the result's own fields, which the loop would then reload.
    const u32 count = r.count;
    const u32 *mask = r.mask;
    u32 *indices = r.indices;
    f32 *x0 = r.rect_min_x, *y0 = r.rect_min_y, *x1 = r.rect_max_x, *y1 = r.rect_max_y;
    // By slot, entries from the live count on are filler and none is kept.
    const u32 end = BY_SLOT && live < count ? live : count;
    u32 j = 0;
    auto entry = [&](u32 i) {
        const u32 slot = BY_SLOT ? i : indices[i];
        // Filler slots may hold the leftovers of a removed object: never report them.
        const u32 in_store = BY_SLOT || slot < live ? 1u : 0u;
        const u32 never_culled = (flags[in_store ? slot : 0] >> 2) & 1u;
        const u32 keep = in_store & ((mask[i] != 0 ? 1u : 0u) | never_culled);
        indices[j] = slot;
        if (!SKIP_RECTS) {
            x0[j] = x0[i];
            y0[j] = y0[i];
            x1[j] = x1[i];
            y1[j] = y1[i];
        }
        j += keep;
    };
    u32 i = 0;
    if (BY_SLOT) {
        constexpr u32 BLOCK = 8;
        for (; i + BLOCK <= end; i += BLOCK) {
            u32 any = 0;
            for (u32 k = i; k < i + BLOCK; ++k)
                any |= mask[k] | (flags[k] & 4u);
            if (any == 0)
                continue;
            for (u32 k = i; k < i + BLOCK; ++k)
                entry(k);
        }
    }
    for (; i < end; ++i)
        entry(i);
    return j;
}

} // namespace culling_result_detail

void CullingResult::compact_visible(bool by_slot, bool skip_rects)
{
    if (!store || count == 0)
        return;
    namespace crd = culling_result_detail;
    const u32 live = store->live_count();
    const u32 *flags = store->flags();
    u32 j = 0;
    if (live > 0) {
        if (by_slot)
            j = skip_rects ? crd::compact<true, true>(*this, live, flags)
                           : crd::compact<true, false>(*this, live, flags);
        else
            j = skip_rects ? crd::compact<false, true>(*this, live, flags)
                           : crd::compact<false, false>(*this, live, flags);
    }
    for (u32 k = j; k < ((j + 3) & ~3u); ++k)
        indices[k] = 0;
    count = j;
}

} // namespace ironfern
