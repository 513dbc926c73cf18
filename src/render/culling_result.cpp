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
    allocator.make_delete(group);
    pending = nullptr;
}

namespace culling_result_detail {

// Branch-free, so a kept share near one half costs no mispredictions: every entry is written at j, and j moves on
// only for a kept one.
template <bool BY_SLOT, bool SKIP_RECTS> u32 compact(CullingResult &r, u32 live, const u32 *flags)
{
    u32 j = 0;
    for (u32 i = 0; i < r.count; ++i) {
        const u32 slot = BY_SLOT ? i : r.indices[i];
        // Filler slots may hold the leftovers of a removed object: never report them.
        const u32 in_store = slot < live ? 1u : 0u;
        const u32 never_culled = (flags[in_store ? slot : 0] >> 2) & 1u;
        const u32 keep = in_store & ((r.mask[i] != 0 ? 1u : 0u) | never_culled);
        r.indices[j] = slot;
        if (!SKIP_RECTS) {
            r.rect_min_x[j] = r.rect_min_x[i];
            r.rect_min_y[j] = r.rect_min_y[i];
            r.rect_max_x[j] = r.rect_max_x[i];
            r.rect_max_y[j] = r.rect_max_y[i];
        }
        j += keep;
    }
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
            j = skip_rects ? crd::compact<true, true>(*this, live, flags) : crd::compact<true, false>(*this, live, flags);
        else
            j = skip_rects ? crd::compact<false, true>(*this, live, flags)
                           : crd::compact<false, false>(*this, live, flags);
    }
    for (u32 k = j; k < ((j + 3) & ~3u); ++k)
        indices[k] = 0;
    count = j;
}

} // namespace ironfern
