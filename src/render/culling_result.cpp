#include "render/culling_result.h"

#include "foundation/allocator.h"
#include "foundation/thread_pool.h"
#include "render/cullable_soa.h"

#if defined(__x86_64__) && !defined(IRONFERN_SCALAR_FLOAT4)
#define IRONFERN_WIDE_COMPACTION 1
#include <immintrin.h>
#endif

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

#if defined(IRONFERN_WIDE_COMPACTION)
// Sixteen entries a step where the processor has AVX-512: the kept lanes' slots (and rectangles) are packed to the
// front of a register and the whole register is stored at j, so a step costs the same whatever share it keeps; the
// lanes stored past the kept ones are overwritten by the next step or lie past the result. In place, a step's store
// at j <= i reaches no entry the loop has yet to read. The entries left over go one by one as above.
template <bool BY_SLOT, bool SKIP_RECTS>
[[gnu::target("avx512f,popcnt")]] u32 compact_sixteen_lanes(CullingResult &r, u32 live, const u32 *flags)
{
    const u32 count = r.count;
    const u32 *mask = r.mask;
    u32 *indices = r.indices;
    f32 *rects[4] = {r.rect_min_x, r.rect_min_y, r.rect_max_x, r.rect_max_y};
    const u32 end = BY_SLOT && live < count ? live : count;
    const __m512i lane_index = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i never_culled = _mm512_set1_epi32(i32(CULLING_NEVER_CULLED)), live_v = _mm512_set1_epi32(i32(live));
    u32 j = 0, i = 0;
    for (; i + 16 <= end; i += 16) {
        const __m512i m = _mm512_loadu_si512(mask + i);
        __m512i slot;
        __mmask16 keep;
        if (BY_SLOT) {
            slot = _mm512_add_epi32(_mm512_set1_epi32(i32(i)), lane_index);
            keep = _mm512_test_epi32_mask(m, m) |
                   _mm512_test_epi32_mask(_mm512_loadu_si512(flags + i), never_culled);
        } else {
            slot = _mm512_loadu_si512(indices + i);
            const __mmask16 in_store = _mm512_cmplt_epu32_mask(slot, live_v);
            const __m512i f = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in_store, slot, flags, 4);
            keep = in_store & (_mm512_test_epi32_mask(m, m) | _mm512_test_epi32_mask(f, never_culled));
        }
        if (keep == 0)
            continue;
        _mm512_storeu_si512(indices + j, _mm512_maskz_compress_epi32(keep, slot));
        if (!SKIP_RECTS)
            for (f32 *a : rects)
                _mm512_storeu_ps(a + j, _mm512_maskz_compress_ps(keep, _mm512_loadu_ps(a + i)));
        j += u32(__builtin_popcount(keep));
    }
    for (; i < end; ++i) {
        const u32 s = BY_SLOT ? i : indices[i];
        const u32 in_store = BY_SLOT || s < live ? 1u : 0u;
        const u32 keep = in_store & ((mask[i] != 0 ? 1u : 0u) | ((flags[in_store ? s : 0] >> 2) & 1u));
        indices[j] = s;
        if (!SKIP_RECTS)
            for (f32 *a : rects)
                a[j] = a[i];
        j += keep;
    }
    return j;
}

const bool g_wide_compaction = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}();
#endif

template <bool BY_SLOT, bool SKIP_RECTS> u32 compact_any_width(CullingResult &r, u32 live, const u32 *flags)
{
#if defined(IRONFERN_WIDE_COMPACTION)
    if (g_wide_compaction)
        return compact_sixteen_lanes<BY_SLOT, SKIP_RECTS>(r, live, flags);
#endif
    return compact<BY_SLOT, SKIP_RECTS>(r, live, flags);
}

// count = j, with the indices zeroed up to the next multiple of four.
void finish_compaction(CullingResult &r, u32 j)
{
    for (u32 k = j; k < ((j + 3) & ~3u); ++k)
        r.indices[k] = 0;
    r.count = j;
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
            j = skip_rects ? crd::compact_any_width<true, true>(*this, live, flags)
                           : crd::compact_any_width<true, false>(*this, live, flags);
        else
            j = skip_rects ? crd::compact_any_width<false, true>(*this, live, flags)
                           : crd::compact_any_width<false, false>(*this, live, flags);
    }
    crd::finish_compaction(*this, j);
}

void compact_visible_one_by_one(CullingResult &result, bool by_slot, bool skip_rects)
{
    if (!result.store || result.count == 0)
        return;
    namespace crd = culling_result_detail;
    const u32 live = result.store->live_count();
    const u32 *flags = result.store->flags();
    u32 j = 0;
    if (live > 0) {
        if (by_slot)
            j = skip_rects ? crd::compact<true, true>(result, live, flags)
                           : crd::compact<true, false>(result, live, flags);
        else
            j = skip_rects ? crd::compact<false, true>(result, live, flags)
                           : crd::compact<false, false>(result, live, flags);
    }
    crd::finish_compaction(result, j);
}

} // namespace ironfern
#undef IRONFERN_WIDE_COMPACTION
