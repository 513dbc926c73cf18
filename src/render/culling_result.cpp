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

void CullingResult::compact_visible(bool by_slot, bool skip_rects)
{
    if (!store || count == 0)
        return;
    const u32 live = store->live_count();
    const u32 *flags = store->flags();
    u32 j = 0;
    for (u32 i = 0; i < count; ++i) {
        const u32 slot = by_slot ? i : indices[i];
        // Filler slots may hold the leftovers of a removed object: never report them.
        const bool keep = slot < live && (mask[i] != 0 || (flags[slot] & CULLING_NEVER_CULLED) != 0);
        indices[j] = slot;
        if (!skip_rects) {
            rect_min_x[j] = rect_min_x[i];
            rect_min_y[j] = rect_min_y[i];
            rect_max_x[j] = rect_max_x[i];
            rect_max_y[j] = rect_max_y[i];
        }
        j += keep ? 1 : 0;
    }
    for (u32 k = j; k < ((j + 3) & ~3u); ++k)
        indices[k] = 0;
    count = j;
}

} // namespace ironfern
