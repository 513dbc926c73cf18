#include "render/cascade_coverage.h"

#include "render/cullable_soa.h"
#include "render/culling_result.h"

#if defined(__x86_64__) && !defined(IRONFERN_SCALAR_FLOAT4)
#define IRONFERN_WIDE_COVERAGE 1
#include <immintrin.h>
#endif

namespace ironfern {

namespace cascade_coverage_detail {

#if defined(IRONFERN_WIDE_COVERAGE)
// Sixteen entries a step with two ids per byte, where the processor has AVX-512: the masks' bytes are gathered (as
// the 32-bit words that start at them: the three bytes after the last one are read, see the header), the kept slots
// packed to the front of a register and stored at the kept count, and the marks set one by one afterwards. A step's
// marks cannot change its own answers: they set this cascade's bit, and the test reads only earlier cascades'.
// Answers the entries done; the caller finishes the rest one by one.
[[gnu::target("avx512f,popcnt")]] u32 filter_sixteen_lanes(u8 *masks, CullingResult &result, u32 live, u32 cascade,
                                                           u32 &kept)
{
    const u32 *ids = result.store->ids();
    const u32 count = result.count;
    u32 *indices = result.indices;
    const u32 *mask = result.mask;
    const f32 *min_x = result.rect_min_x, *max_x = result.rect_max_x;
    const f32 *min_y = result.rect_min_y, *max_y = result.rect_max_y;
    const __m512i live_v = _mm512_set1_epi32(i32(live)), nibble = _mm512_set1_epi32(0xf);
    const __m512i earlier = _mm512_set1_epi32(i32((1u << cascade) - 1)), one = _mm512_set1_epi32(1);
    const __m512 plus = _mm512_set1_ps(1.0f), minus = _mm512_set1_ps(-1.0f);
    u32 j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m512i slot = _mm512_loadu_si512(indices + j);
        const __mmask16 in_store = _mm512_cmplt_epu32_mask(slot, live_v);
        const __m512i m = _mm512_loadu_si512(mask + j);
        const __mmask16 visible = _mm512_mask_test_epi32_mask(in_store, m, m);
        const __m512i id = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), visible, slot, ids, 4);
        const __m512i word = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), visible,
                                                         _mm512_maskz_srli_epi32(0xffff, id, 1), masks, 1);
        // The zero-masked shifts: the plain ones leave a compiler warning about their undefined pass-through.
        const __m512i shift = _mm512_maskz_slli_epi32(0xffff, _mm512_and_si512(id, one), 2);
        const __m512i bits = _mm512_and_si512(_mm512_maskz_srlv_epi32(0xffff, word, shift), nibble);
        const __mmask16 keep = _mm512_mask_testn_epi32_mask(visible, bits, earlier);
        const __mmask16 inside =
            _mm512_cmp_ps_mask(_mm512_loadu_ps(min_x + j), minus, _CMP_GT_OQ) &
            _mm512_cmp_ps_mask(_mm512_loadu_ps(max_x + j), plus, _CMP_LT_OQ) &
            _mm512_cmp_ps_mask(_mm512_loadu_ps(min_y + j), minus, _CMP_GT_OQ) &
            _mm512_cmp_ps_mask(_mm512_loadu_ps(max_y + j), plus, _CMP_LT_OQ);
        // In place: the store at kept <= j reaches no entry still to be read.
        _mm512_storeu_si512(indices + kept, _mm512_maskz_compress_epi32(keep, slot));
        kept += u32(__builtin_popcount(keep));
        u32 marks = keep & inside;
        if (marks) {
            alignas(64) u32 marked[16];
            _mm512_store_si512(marked, id);
            for (; marks; marks &= marks - 1) {
                const u32 k = u32(__builtin_ctz(marks));
                masks[marked[k] >> 1] |= u8(1u << (cascade + (marked[k] & 1) * 4));
            }
        }
    }
    return j;
}

const bool g_wide_coverage = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}();
#endif

} // namespace cascade_coverage_detail

void filter_cascade_coverage(CascadeCoverage &coverage, CullingResult &result, u32 cascade)
{
    if (!result.store)
        return;
    const u32 *ids = result.store->ids();
    const u32 count = result.count;
    u32 *indices = result.indices;
    const u32 *mask = result.mask;
    // A mask has four bits: a fifth cascade's bit would land in the next object's nibble.
    const u32 live = result.store->live_count();
    if (cascade >= CASCADE_COVERAGE_BITS) {
        u32 kept = 0;
        for (u32 j = 0; j < count; ++j) {
            indices[kept] = indices[j];
            kept += u32(mask[j] != 0) & u32(indices[j] < live);
        }
        result.count = kept;
        return;
    }
    // Without branches: about half the entries are dropped in no order a predictor could learn, and each
    // misprediction cost more than the loop's work. Every entry's id is read whether or not it is kept (an entry
    // past the live count, which names no object and is never kept, reads slot 0's); its byte is written back
    // unchanged when nothing is marked.
    if (live == 0) {
        result.count = 0;
        return;
    }
    const u32 earlier = (1u << cascade) - 1;
    const f32 *min_x = result.rect_min_x, *max_x = result.rect_max_x;
    const f32 *min_y = result.rect_min_y, *max_y = result.rect_max_y;
    u8 *masks = coverage.masks;
    const u32 per_byte = coverage.ids_per_byte;
    u32 kept = 0, j = 0;
#if defined(IRONFERN_WIDE_COVERAGE)
    if (per_byte == 2 && cascade_coverage_detail::g_wide_coverage)
        j = cascade_coverage_detail::filter_sixteen_lanes(masks, result, live, cascade, kept);
#endif
    for (; j < count; ++j) {
        const u32 slot = indices[j];
        const u32 id = ids[slot < live ? slot : 0];
        u8 &byte = masks[per_byte == 2 ? id >> 1 : id / per_byte];
        const u32 shift = (id & 1) * 4;
        const u32 bits = byte;
        const u32 keep = u32(mask[j] != 0) & u32(slot < live) & u32(((bits >> shift) & earlier) == 0);
        const u32 inside = u32(min_x[j] > -1.0f) & u32(max_x[j] < 1.0f) & u32(min_y[j] > -1.0f) &
                           u32(max_y[j] < 1.0f);
        byte = u8(bits | ((keep & inside) << (cascade + shift)));
        indices[kept] = slot;
        kept += keep;
    }
    result.count = kept;
}

} // namespace ironfern
#undef IRONFERN_WIDE_COVERAGE
