/*
 * Tests the slots of a store against views in pool tasks: spheres against six planes, boxes
 * against the clip volume and a least size on screen. A launch function makes one task group per
 * result, copies the view's constants into the records and queues them; each culling task runs a
 * kernel over its chunk, writes the masks (for boxes also rectangles) and then sets its done flag.
 * The kernels exist in a sixteen-lane and a four-lane form that have to give the same bits, so a
 * change to one, even in the order of a sum, belongs in both. A last launch hands results to their
 * compaction.
 */
#include "render/frustum_culling.h"

#include "foundation/allocator.h"
#include "foundation/float4.h"
#include "foundation/thread_pool.h"
#include "render/cullable_soa.h"
#include "render/render_camera.h"

#include <cstring>

#if defined(__x86_64__) && !defined(IRONFERN_SCALAR_FLOAT4)
// Defined on x86-64 unless IRONFERN_SCALAR_FLOAT4 asks for the four-lane form alone, and undefined
// again at the end so that it does not leak out.
#define IRONFERN_WIDE_CULLING 1
#include <immintrin.h>
#endif

namespace ironfern {
namespace frustum_culling_detail {

// The largest finite float. Running minima start here and maxima at its negative, so the first
// finite corner replaces both.
constexpr f32 LARGEST = 3.4028235e38f;

// Fills the four lanes of one task constant. The four-lane kernels load them as a vector, while
// the sixteen-lane ones read element 0 alone and splat it, so the four values have to stay equal.
void broadcast(f32 (&out)[4], f32 value)
{
    out[0] = out[1] = out[2] = out[3] = value;
}

// All ones in lanes k with first + k < live, zeros past it.
float4 live_lanes(u32 first, u32 live)
{
    // With first 4 and live 6 the lanes are ones, ones, zeros, zeros.
    u32 bits[4];
    for (u32 k = 0; k < 4; ++k)
        bits[k] = first + k < live ? 0xffffffffu : 0u;
    return float4::load_bits(bits);
}

// The pool passes the record as an untyped pointer, so this function may be queued with
// SphereCullingTask records only. The release store follows the kernel and is the last access to
// the record: a thread that reads done as 1 with acquire also sees the masks.
void sphere_task(void *data)
{
    auto &task = *static_cast<SphereCullingTask *>(data);
    run_sphere_culling(task);
    task.done.store(1, std::memory_order_release);
}

// Takes BoxCullingTask records only; the rectangles as well as the masks are written before done
// is set.
void box_task(void *data)
{
    auto &task = *static_cast<BoxCullingTask *>(data);
    run_box_culling(task);
    task.done.store(1, std::memory_order_release);
}

// Compacts the whole result in one task, with no division into chunks.
void build_indirection_task(void *data)
{
    auto &task = *static_cast<BuildIndirectionTask *>(data);
    task.result->compact_visible(task.by_slot, task.skip_rects);
    task.done.store(1, std::memory_order_release);
}

// All ones in the lanes where a equals b (NaN equals nothing).
float4 equal(float4 a, float4 b)
{
    return cmp_le(a, b) & cmp_ge(a, b);
}

// All ones in the lanes that are neither infinite nor NaN.
float4 finite(float4 a)
{
    // A finite value less itself is 0, while infinity less infinity is NaN, which fails the
    // comparison.
    return equal(a - a, float4::zero());
}


#if defined(IRONFERN_WIDE_CULLING)
// The sphere test sixteen lanes a step where the processor has AVX-512: the same products, sums and comparisons in
// the same order as the four-lane form (no fused multiply-add), so the masks are equal bit for bit. The comparisons
// narrow one lane mask plane by plane, and the last step of a chunk loads and stores only up to the next multiple of
// four, as the four-lane form does, through masked moves that never touch the slots past it.
[[gnu::target("avx512f")]] __m512 sphere_distance(const __m512 *plane, __m512 x, __m512 y, __m512 z, __m512 r)
{
    // Summed as ((nx*x + ny*y) + nz*z) + r. Another grouping would round differently from the
    // four-lane form.
    const __m512 xy = _mm512_add_ps(_mm512_mul_ps(plane[0], x), _mm512_mul_ps(plane[1], y));
    return _mm512_add_ps(_mm512_add_ps(xy, _mm512_mul_ps(plane[2], z)), r);
}

// Starts from the lanes the caller allows and clears a lane at the first plane it lies wholly
// beyond. A sphere stays while d <= n·c + r: with normal (1, 0, 0), d = 2 and centre x = 1.5,
// radius 1 gives 2.5 and stays, radius 0.25 gives 1.75 and goes. A NaN sum fails the ordered
// comparison, so that sphere is culled.
[[gnu::target("avx512f")]] __mmask16 sphere_inside(const __m512 *plane, __mmask16 inside, __m512 x, __m512 y, __m512 z,
                                                   __m512 r)
{
    for (int p = 0; p < 6; ++p) {
        // A plane takes four consecutive vectors, the normal's x, y and z and then d, in the order
        // launch_sphere_frustum_culling writes them.
        const __m512 *q = plane + 4 * p;
        inside = _mm512_mask_cmp_ps_mask(inside, q[3], sphere_distance(q, x, y, z, r), _CMP_LE_OQ);
    }
    return inside;
}

// Runs two loops: first the steps whose sixteen slots are all live and inside the chunk, then what
// remains under lane masks. task.first has to be a multiple of four, or the rounded end would
// differ from where the four-lane loop stops.
[[gnu::target("avx512f"), gnu::noinline]] void sphere_sixteen_lanes(SphereCullingTask &task)
{
    const CullableSoA &store = *task.store;
    const u32 live = store.live_count();
    const f32 *cx = store.center_x(), *cy = store.center_y(), *cz = store.center_z(), *radius = store.radius();
    __m512 plane[24];
    for (int i = 0; i < 24; ++i)
        plane[i] = _mm512_set1_ps(task.planes[i][0]);
    const __m512i visible = _mm512_set1_epi32(i32(CULLING_VISIBLE));
    u32 e = task.first;
    // Rounds up to a multiple of four: first 0 and count 21 give 24.
    const u32 end = (task.first + task.count + 3) & ~3u;
    // Whole steps of live slots: no lane to mask.
    const u32 whole_end = live < end ? live : end;
    for (; e + 16 <= whole_end; e += 16) {
        const __m512 x = _mm512_loadu_ps(cx + e), y = _mm512_loadu_ps(cy + e), z = _mm512_loadu_ps(cz + e);
        const __m512 r = _mm512_loadu_ps(radius + e);
        const __mmask16 inside = sphere_inside(plane, 0xffff, x, y, z, r);
        _mm512_storeu_si512(task.mask + e, _mm512_maskz_mov_epi32(inside, visible));
    }
    for (; e < end; e += 16) {
        const u32 lanes = end - e < 16 ? end - e : 16;
        // Compares before it subtracts, since live - e would wrap once e is past the live count.
        // With live 21, end 24 and e 16, lanes is 8 and live_lanes 5, so in_chunk is 0xff and
        // in_store 0x1f: eight masks are stored and the last three are 0.
        const u32 live_lanes = live <= e ? 0 : live - e < lanes ? live - e : lanes;
        const __mmask16 in_chunk = __mmask16((1u << lanes) - 1), in_store = __mmask16((1u << live_lanes) - 1);
        const __m512 x = _mm512_maskz_loadu_ps(in_chunk, cx + e), y = _mm512_maskz_loadu_ps(in_chunk, cy + e);
        const __m512 z = _mm512_maskz_loadu_ps(in_chunk, cz + e), r = _mm512_maskz_loadu_ps(in_chunk, radius + e);
        const __mmask16 inside = sphere_inside(plane, in_store, x, y, z, r);
        // Stores under in_chunk and not in_store, so slots past the live count get an explicit 0,
        // while the masks after the chunk, which another task may be writing, stay untouched.
        _mm512_mask_storeu_epi32(task.mask + e, in_chunk, _mm512_maskz_mov_epi32(inside, visible));
    }
}

// The box test sixteen lanes a step, as the four-lane form computes it lane by lane: the same operations in the same
// order, the same answers for NaN lanes (min and max keep their second operand, a failed comparison keeps the
// lane's default), and a lane whose slot is not live takes slot 0's values, as there, with its rectangle zeroed when
// its whole group of four has no live slot.
// min and max as minps and maxps have them (the second operand when unordered); the zero-masked forms, as the plain
// ones leave a compiler warning about their undefined pass-through operand.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 lanes_min(__m512 a, __m512 b)
{
    return _mm512_maskz_min_ps(0xffff, a, b);
}

[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 lanes_max(__m512 a, __m512 b)
{
    return _mm512_maskz_max_ps(0xffff, a, b);
}

// A box step's values of one store array, in slot order loaded, with slot 0's in the lanes that are not live, and
// through indices gathered, as a gather costs about one load per lane, unless the slots allow cheaper: sixteen that
// follow one another (a sorted list that kept a whole run) load as in slot order, from the first; sixteen within 32
// slots of the first (a sorted list that kept half or more) take two loads and one permutation, and within 64 (a
// third or more) four loads, two permutations and a blend. The loads run ahead in slot order where a gather's lanes
// each wait for a line of their own.
enum BoxFetchMode : u8 { BOX_FETCH_LOAD, BOX_FETCH_GATHER, BOX_FETCH_WINDOW, BOX_FETCH_WIDE_WINDOW };

// Set up once per step and then applied to the sixteen pose arrays and the six bound arrays, so
// the choice of mode is paid for once for 22 fetches. The meaning of slot and e depends on the
// mode.
struct BoxFetch {
    BoxFetchMode mode;
    // Gathered: the slots, 0 in the lanes that are not live; in a window: each slot less the first.
    __m512i slot;
    // Consulted by the plain load alone: a gather already has slot 0 in its dead lanes, and the
    // window modes are chosen only when all sixteen lanes are live.
    __mmask16 valid;
    // The first slot loaded.
    u32 e;
    // In a wide window: the lanes whose slot lies 32 or more past the first.
    __mmask16 upper = 0;

    [[gnu::target("avx512f"), gnu::always_inline]] __m512 operator()(const f32 *a) const
    {
        // The scale of 4 turns slot numbers into byte offsets of f32 elements.
        if (mode == BOX_FETCH_GATHER)
            return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xffff, slot, a, 4);
        // The low four bits of an offset pick the element and bit 4 picks the second load: offset
        // 20 reads element 4 of the load at e + 16, which is a[e + 20].
        if (mode == BOX_FETCH_WINDOW)
            return _mm512_permutex2var_ps(_mm512_loadu_ps(a + e), slot, _mm512_loadu_ps(a + e + 16));
        if (mode == BOX_FETCH_WIDE_WINDOW) {
            // The permutation reads the low five bits of each offset: the upper half's lanes pick from its pair.
            const __m512 low = _mm512_permutex2var_ps(_mm512_loadu_ps(a + e), slot, _mm512_loadu_ps(a + e + 16));
            // Offset 37 has low five bits of 5, so it reads a[e + 32 + 5] here, and upper prefers
            // this value to the a[e + 5] of the low pair.
            const __m512 high =
                _mm512_permutex2var_ps(_mm512_loadu_ps(a + e + 32), slot, _mm512_loadu_ps(a + e + 48));
            return _mm512_mask_blend_ps(upper, low, high);
        }
        // Dead lanes take a[0] and their own memory is not read, so a step may reach past the
        // arrays' end.
        return valid == 0xffff ? _mm512_loadu_ps(a + e) : _mm512_mask_loadu_ps(_mm512_set1_ps(a[0]), valid, a + e);
    }
};

// Multiplies the row vector (x, y, z, 1) by one column of a row-major matrix. The caller passes m
// + c, and the elements of column c lie four apart.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 box_transform(__m512 x, __m512 y, __m512 z,
                                                                           const __m512 *column)
{
    const __m512 xy = _mm512_add_ps(_mm512_mul_ps(x, column[0]), _mm512_mul_ps(y, column[4]));
    return _mm512_add_ps(_mm512_add_ps(xy, _mm512_mul_ps(z, column[8])), column[12]);
}

// With v as the first operand a NaN becomes 0, because the maximum then gives its second operand.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 box_clamp01(__m512 v)
{
    return lanes_min(lanes_max(v, _mm512_setzero_ps()), _mm512_set1_ps(1.0f));
}

// The lanes that are neither infinite nor NaN.
[[gnu::target("avx512f"), gnu::always_inline]] inline __mmask16 box_finite(__m512 v)
{
    return _mm512_cmp_ps_mask(_mm512_sub_ps(v, v), _mm512_setzero_ps(), _CMP_EQ_OQ);
}

// Each step finds its live lanes, chooses how to fetch, multiplies the poses by the
// view-projection, projects the eight corners and derives mask and rectangle. Outputs are placed
// by entry and not by slot: with an index list, mask[e] belongs to slot indices[e].
[[gnu::target("avx512f"), gnu::noinline]] void box_sixteen_lanes(BoxCullingTask &task)
{
    const CullableSoA &store = *task.store;
    const u32 live = store.live_count(), slots = store.slot_count();
    __m512 vp[16];
    for (int i = 0; i < 16; ++i)
        vp[i] = _mm512_set1_ps(task.view_projection[i][0]);
    const __m512 tx = _mm512_set1_ps(task.threshold_x[0]), ty = _mm512_set1_ps(task.threshold_y[0]);
    const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f);
    const __m512 minus_one = _mm512_set1_ps(-1.0f), tiny = _mm512_set1_ps(1e-4f);
    const __m512i visible = _mm512_set1_epi32(i32(CULLING_VISIBLE)), live_v = _mm512_set1_epi32(i32(live));
    const __m512i lane_index = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // A w column of (0, 0, 0, 1) leaves w as the pose made it. Lane 0 speaks for all four, since
    // broadcast made them equal.
    const bool affine_view = task.view_projection[3][0] == 0.0f && task.view_projection[7][0] == 0.0f &&
                             task.view_projection[11][0] == 0.0f && task.view_projection[15][0] == 1.0f;
    // The arrays' addresses once: the vector stores below may alias anything, so the store's would be read again
    // at every use.
    const f32 *pose[16];
    for (u32 k = 0; k < 16; ++k)
        pose[k] = store.pose(k);
    const f32 *const bounds[6] = {store.min_x(), store.min_y(), store.min_z(),
                                  store.max_x(), store.max_y(), store.max_z()};
    const u32 end = (task.first + task.count + 3) & ~3u;
    for (u32 e = task.first; e < end; e += 16) {
        const u32 lanes = end - e < 16 ? end - e : 16;
        const __mmask16 in_chunk = __mmask16((1u << lanes) - 1);
        // A list is read only up to the chunk's end. Lanes past it then hold 0, which would pass
        // for live slot 0, so the comparison below runs under in_chunk.
        const __m512i entry = task.indices ? _mm512_maskz_loadu_epi32(in_chunk, task.indices + e)
                                           : _mm512_add_epi32(_mm512_set1_epi32(i32(e)), lane_index);
        // Compared as unsigned, so any entry at or past the live count is dead, 0xffffffff
        // included.
        const __mmask16 valid = _mm512_mask_cmplt_epu32_mask(in_chunk, entry, live_v);
        f32 *rects[4] = {task.rect_min_x + e, task.rect_min_y + e, task.rect_max_x + e, task.rect_max_y + e};
        // A step without live lanes still writes its zeros. Leaving here also guarantees that slot
        // 0 is live for the fetches below, which use it to fill dead lanes.
        if (valid == 0) {
            for (f32 *r : rects)
                _mm512_mask_storeu_ps(r, in_chunk, zero);
            _mm512_mask_storeu_epi32(task.mask + e, in_chunk, _mm512_setzero_si512());
            continue;
        }
        BoxFetch fetch{BOX_FETCH_LOAD, _mm512_setzero_si512(), valid, e};
        if (task.indices) {
            // Offsets wrap modulo 2^32, so a slot below the first becomes a huge offset and fails
            // the window tests. The cheapest way is tried first: slots 40 to 55 in order load from
            // 40; 40, 42 and so on to 70 have offsets up to 30 and fit the window; steps of three
            // reach offset 45 and need the wide one.
            const u32 first_slot = task.indices[e];
            const __m512i offset = _mm512_sub_epi32(entry, _mm512_set1_epi32(i32(first_slot)));
            if (valid == 0xffff && _mm512_cmpeq_epi32_mask(offset, lane_index) == 0xffff) {
                fetch.e = first_slot;
            } else if (valid == 0xffff && first_slot + 32 <= slots &&
                       _mm512_cmplt_epu32_mask(offset, _mm512_set1_epi32(32)) == 0xffff) {
                // A window reads 32 elements from the first slot however few are wanted, hence the
                // check against slot_count. Unlisted slots in between are loaded but not picked by
                // the permutation.
                fetch = {BOX_FETCH_WINDOW, offset, valid, first_slot};
            } else if (valid == 0xffff && first_slot + 64 <= slots &&
                       _mm512_cmplt_epu32_mask(offset, _mm512_set1_epi32(64)) == 0xffff) {
                // Reads 64 elements, checked in the same way; offsets of 32 and more are marked
                // for the upper pair of loads.
                fetch = {BOX_FETCH_WIDE_WINDOW, offset, valid, first_slot,
                         _mm512_cmpge_epu32_mask(offset, _mm512_set1_epi32(32))};
            } else {
                // Left for entries that spread wider, go below the first slot, lie too near the
                // store's end for a window, or include dead ones, whose slot is forced to 0.
                fetch = {BOX_FETCH_GATHER, _mm512_maskz_mov_epi32(valid, entry), valid, e};
            }
        }
        // The product of pose and view-projection per lane: m[4r + c] is the sum over k of pose[4r
        // + k] * vp[4k + c]. Taken once here, it spares each of the eight corners a second
        // transform.
        __m512 m[16];
        for (u32 r = 0; r < 4; ++r) {
            const __m512 p0 = fetch(pose[4 * r]), p1 = fetch(pose[4 * r + 1]);
            const __m512 p2 = fetch(pose[4 * r + 2]), p3 = fetch(pose[4 * r + 3]);
            for (u32 c = 0; c < 4; ++c)
                m[4 * r + c] =
                    _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(p0, vp[c]), _mm512_mul_ps(p1, vp[4 + c])),
                                                _mm512_mul_ps(p2, vp[8 + c])),
                                  _mm512_mul_ps(p3, vp[12 + c]));
        }
        const __m512 lo[3] = {fetch(bounds[0]), fetch(bounds[1]), fetch(bounds[2])};
        const __m512 hi[3] = {fetch(bounds[3]), fetch(bounds[4]), fetch(bounds[5])};
        // These masks start full and lose a lane as soon as one corner is on the inner side of
        // that plane, so what remains has all eight corners beyond it. behind_any starts empty and
        // collects lanes with at least one such corner.
        __mmask16 near_all = 0xffff, far_all = 0xffff, right_all = 0xffff, left_all = 0xffff, top_all = 0xffff;
        __mmask16 bottom_all = 0xffff, behind_any = 0;
        __m512 min_x = _mm512_set1_ps(LARGEST), min_y = min_x;
        __m512 max_x = _mm512_set1_ps(-LARGEST), max_y = max_x;
        // As in the four-lane form: an affine view and affine poses with finite boxes give w = 1 at every corner,
        // so the corners need no w and no division, and each axis's two products serve four corners. Only the
        // lanes the step stores need to qualify.
        const __mmask16 affine =
            affine_view ? __mmask16(_mm512_cmp_ps_mask(m[3], zero, _CMP_EQ_OQ) &
                                    _mm512_cmp_ps_mask(m[7], zero, _CMP_EQ_OQ) &
                                    _mm512_cmp_ps_mask(m[11], zero, _CMP_EQ_OQ) &
                                    _mm512_cmp_ps_mask(m[15], one, _CMP_EQ_OQ) & box_finite(lo[0]) &
                                    box_finite(lo[1]) & box_finite(lo[2]) & box_finite(hi[0]) & box_finite(hi[1]) &
                                    box_finite(hi[2]))
                        : __mmask16(0);
        // One lane that fails sends the whole step through the general branch, which gives the
        // qualifying lanes the same bits.
        if ((affine & in_chunk) == in_chunk) {
            // The first index is 0 for the lower bound and 1 for the upper; the second is the clip
            // axis.
            __m512 px[2][3], py[2][3], pz[2][3];
            for (u32 c = 0; c < 3; ++c) {
                px[0][c] = _mm512_mul_ps(lo[0], m[c]);
                px[1][c] = _mm512_mul_ps(hi[0], m[c]);
                py[0][c] = _mm512_mul_ps(lo[1], m[4 + c]);
                py[1][c] = _mm512_mul_ps(hi[1], m[4 + c]);
                pz[0][c] = _mm512_mul_ps(lo[2], m[8 + c]);
                pz[1][c] = _mm512_mul_ps(hi[2], m[8 + c]);
            }
            for (u32 corner = 0; corner < 8; ++corner) {
                // Bits 0, 1 and 2 choose the bound of x, y and z: corner 5 is upper x, lower y,
                // upper z.
                const u32 bx = corner & 1, by = (corner >> 1) & 1, bz = corner >> 2;
                const __m512 cx =
                    _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(px[bx][0], py[by][0]), pz[bz][0]), m[12]);
                const __m512 cy =
                    _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(px[bx][1], py[by][1]), pz[bz][1]), m[13]);
                const __m512 cz =
                    _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(px[bx][2], py[by][2]), pz[bz][2]), m[14]);
                // Clip depth runs from 0 at the near plane to w at the far plane, so cz <= 0 lies
                // on or before the near plane.
                const __mmask16 behind = _mm512_cmp_ps_mask(cz, zero, _CMP_LE_OQ);
                near_all &= behind;
                behind_any |= behind;
                // With w = 1 the limits are the constants 1 and -1, where the general branch
                // compares with cw and neg_w.
                far_all = _mm512_mask_cmp_ps_mask(far_all, cz, one, _CMP_GE_OQ);
                right_all = _mm512_mask_cmp_ps_mask(right_all, cx, one, _CMP_GE_OQ);
                left_all = _mm512_mask_cmp_ps_mask(left_all, cx, minus_one, _CMP_LE_OQ);
                top_all = _mm512_mask_cmp_ps_mask(top_all, cy, one, _CMP_GE_OQ);
                bottom_all = _mm512_mask_cmp_ps_mask(bottom_all, cy, minus_one, _CMP_LE_OQ);
                // The running value comes first: a NaN corner then replaces it, and the next
                // corner replaces the NaN. With the operands swapped a NaN would be dropped
                // instead, and the rectangle could differ from the four-lane form's.
                min_x = lanes_min(min_x, cx);
                min_y = lanes_min(min_y, cy);
                max_x = lanes_max(max_x, cx);
                max_y = lanes_max(max_y, cy);
            }
        } else {
            for (u32 corner = 0; corner < 8; ++corner) {
                const __m512 x = corner & 1 ? hi[0] : lo[0];
                const __m512 y = corner & 2 ? hi[1] : lo[1];
                const __m512 z = corner & 4 ? hi[2] : lo[2];
                const __m512 cx = box_transform(x, y, z, m), cy = box_transform(x, y, z, m + 1);
                const __m512 cz = box_transform(x, y, z, m + 2), cw = box_transform(x, y, z, m + 3);
                const __m512 neg_w = _mm512_sub_ps(zero, cw);
                const __mmask16 behind = _mm512_cmp_ps_mask(cz, zero, _CMP_LE_OQ);
                near_all &= behind;
                behind_any |= behind;
                far_all = _mm512_mask_cmp_ps_mask(far_all, cz, cw, _CMP_GE_OQ);
                right_all = _mm512_mask_cmp_ps_mask(right_all, cx, cw, _CMP_GE_OQ);
                left_all = _mm512_mask_cmp_ps_mask(left_all, cx, neg_w, _CMP_LE_OQ);
                top_all = _mm512_mask_cmp_ps_mask(top_all, cy, cw, _CMP_GE_OQ);
                bottom_all = _mm512_mask_cmp_ps_mask(bottom_all, cy, neg_w, _CMP_LE_OQ);
                // A corner level with or behind the eye has w <= 0, where dividing would mirror
                // the coordinates or give infinities, so the divisor is held at 1e-4 or more. A
                // NaN w fails the comparison and becomes 1e-4 too.
                const __m512 w = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(cw, tiny, _CMP_GT_OQ), tiny, cw);
                const __m512 nx = _mm512_div_ps(cx, w), ny = _mm512_div_ps(cy, w);
                min_x = lanes_min(min_x, nx);
                min_y = lanes_min(min_y, ny);
                max_x = lanes_max(max_x, nx);
                max_y = lanes_max(max_y, ny);
            }
        }
        // A box is outside only when all its corners lie beyond the same plane. One whose corners
        // lie beyond different planes is kept, even if it misses the volume.
        const __mmask16 outside = near_all | far_all | right_all | left_all | top_all | bottom_all;
        // A box that reaches the near plane has no usable projected outline, so its rectangle
        // becomes the whole view, -1 to 1 on both axes, and the width and height below come out as
        // 1.
        min_x = _mm512_mask_blend_ps(behind_any, min_x, minus_one);
        min_y = _mm512_mask_blend_ps(behind_any, min_y, minus_one);
        max_x = _mm512_mask_blend_ps(behind_any, max_x, one);
        max_y = _mm512_mask_blend_ps(behind_any, max_y, one);
        // The four-lane form writes zeros for a group with no live slot, but keeps slot 0's
        // rectangle in a dead lane beside a live one. A valid of 0x0013 has live lanes in the
        // first two groups, so kept_rect is 0x00ff.
        __mmask16 kept_rect = 0;
        for (u32 g = 0; g < 16; g += 4)
            kept_rect |= (valid >> g) & 15u ? 15u << g : 0u;
        const __m512 rect[4] = {min_x, min_y, max_x, max_y};
        for (u32 k = 0; k < 4; ++k)
            _mm512_mask_storeu_ps(rects[k], in_chunk, _mm512_maskz_mov_ps(kept_rect, rect[k]));
        // Maps -1..1 to 0..1 and clips to the view, which makes the size a share of the view: x
        // from -0.5 to 0.25 gives 0.625 - 0.25 = 0.375. The rectangle stored above is not clipped.
        const __m512 width = _mm512_sub_ps(box_clamp01(_mm512_add_ps(_mm512_mul_ps(max_x, half), half)),
                                           box_clamp01(_mm512_add_ps(_mm512_mul_ps(min_x, half), half)));
        const __m512 height = _mm512_sub_ps(box_clamp01(_mm512_add_ps(_mm512_mul_ps(max_y, half), half)),
                                            box_clamp01(_mm512_add_ps(_mm512_mul_ps(min_y, half), half)));
        // Reaching one of the two thresholds is enough, so a long thin box is kept.
        const __mmask16 big_enough =
            _mm512_cmp_ps_mask(tx, width, _CMP_LE_OQ) | _mm512_cmp_ps_mask(ty, height, _CMP_LE_OQ);
        const __mmask16 seen = __mmask16(~outside & big_enough & valid);
        _mm512_mask_storeu_epi32(task.mask + e, in_chunk, _mm512_maskz_mov_epi32(seen, visible));
    }
}

// Asked once, while statics are initialised. Read before that, from another static's initialiser,
// it is still false, and the four-lane form gives the same answers.
const bool g_wide_kernels = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}();
#else
// Empty bodies so that the calls in run_sphere_culling and run_box_culling compile; with
// g_wide_kernels false they do not run.
void sphere_sixteen_lanes(SphereCullingTask &) {}
void box_sixteen_lanes(BoxCullingTask &) {}
const bool g_wide_kernels = false;
#endif

} // namespace frustum_culling_detail

namespace fcd = frustum_culling_detail;

// Leaves the done flag alone, which sphere_task sets, so it can also be called directly on a
// record.
void run_sphere_culling(SphereCullingTask &task)
{
    if (fcd::g_wide_kernels)
        fcd::sphere_sixteen_lanes(task);
    else
        run_sphere_culling_four_lanes(task);
}

void run_box_culling(BoxCullingTask &task)
{
    if (fcd::g_wide_kernels)
        fcd::box_sixteen_lanes(task);
    else
        run_box_culling_four_lanes(task);
}

// Reads and writes whole groups of four, so the store's arrays and the mask have to extend to the
// end of the last group: count 5 from first 0 touches slots 0 to 7.
void run_sphere_culling_four_lanes(SphereCullingTask &task)
{
    const CullableSoA &store = *task.store;
    const u32 live = store.live_count();
    const f32 *cx = store.center_x(), *cy = store.center_y(), *cz = store.center_z(), *radius = store.radius();
    float4 plane[24];
    for (int i = 0; i < 24; ++i)
        plane[i] = float4::load(task.planes[i]);
    // As bits, -1.0f is 0xbf800000; ANDed with a lane of ones or zeros it leaves that pattern or 0
    // in the mask.
    const float4 visible = float4::splat(-1.0f);
    const u32 end = task.first + task.count;
    for (u32 e = task.first; e < end; e += 4) {
        const float4 x = float4::load(cx + e), y = float4::load(cy + e), z = float4::load(cz + e);
        const float4 r = float4::load(radius + e);
        // Comparing 0 with 0 gives ones in all four lanes. Only a group that crosses or lies past
        // the live count needs the lane-by-lane mask.
        float4 inside = e + 4 <= live ? cmp_le(float4::zero(), float4::zero()) : fcd::live_lanes(e, live);
        for (int p = 0; p < 6; ++p) {
            const float4 *q = plane + 4 * p;
            inside = inside & cmp_le(q[3], q[0] * x + q[1] * y + q[2] * z + r);
        }
        (inside & visible).store_bits(task.mask + e);
    }
}

// Does the same work as the wide form but fetches each lane by a plain indexed read. An index list
// has to be readable to the end of its last group of four; entries there at or past the live count
// get mask 0.
void run_box_culling_four_lanes(BoxCullingTask &task)
{
    const CullableSoA &store = *task.store;
    const u32 live = store.live_count();
    float4 vp[16];
    for (int i = 0; i < 16; ++i)
        vp[i] = float4::load(task.view_projection[i]);
    const float4 tx = float4::load(task.threshold_x), ty = float4::load(task.threshold_y);
    const float4 zero = float4::zero(), one = float4::splat(1.0f), half = float4::splat(0.5f);
    const float4 minus_one = float4::splat(-1.0f);
    const float4 tiny = float4::splat(1e-4f), all = cmp_le(zero, zero), visible = float4::splat(-1.0f);
    const bool affine_view = task.view_projection[3][0] == 0.0f && task.view_projection[7][0] == 0.0f &&
                             task.view_projection[11][0] == 0.0f && task.view_projection[15][0] == 1.0f;
    const u32 end = task.first + task.count;
    for (u32 e = task.first; e < end; e += 4) {
        u32 slot[4], valid[4];
        for (u32 k = 0; k < 4; ++k) {
            const u32 s = task.indices ? task.indices[e + k] : e + k;
            valid[k] = s < live ? 0xffffffffu : 0u;
            // A dead lane borrows slot 0, so the gather does not index past the live slots. valid
            // takes the lane out of the mask at the end, but its rectangle is still written if a
            // neighbour is live.
            slot[k] = s < live ? s : 0;
        }
        if (!(valid[0] | valid[1] | valid[2] | valid[3])) {
            zero.store_unaligned(task.rect_min_x + e);
            zero.store_unaligned(task.rect_min_y + e);
            zero.store_unaligned(task.rect_max_x + e);
            zero.store_unaligned(task.rect_max_y + e);
            zero.store_bits(task.mask + e);
            continue;
        }
        auto gather = [&](const f32 *a) { return float4::set(a[slot[0]], a[slot[1]], a[slot[2]], a[slot[3]]); };
        // M = pose × VP per lane.
        float4 m[16];
        for (u32 r = 0; r < 4; ++r) {
            const float4 p0 = gather(store.pose(4 * r)), p1 = gather(store.pose(4 * r + 1));
            const float4 p2 = gather(store.pose(4 * r + 2)), p3 = gather(store.pose(4 * r + 3));
            for (u32 c = 0; c < 4; ++c)
                m[4 * r + c] = p0 * vp[c] + p1 * vp[4 + c] + p2 * vp[8 + c] + p3 * vp[12 + c];
        }
        const float4 lo[3] = {gather(store.min_x()), gather(store.min_y()), gather(store.min_z())};
        const float4 hi[3] = {gather(store.max_x()), gather(store.max_y()), gather(store.max_z())};
        float4 near_all = all, far_all = all, right_all = all, left_all = all, top_all = all, bottom_all = all;
        float4 behind_any = zero;
        float4 min_x = float4::splat(fcd::LARGEST), min_y = min_x;
        float4 max_x = float4::splat(-fcd::LARGEST), max_y = max_x;
        // Orthographic views (a shadow cascade's) with affine poses and finite boxes give every corner w = 1 exactly:
        // the corners then need no w and no division, and the products of each axis's two bounds serve four corners
        // each. Sums are taken in the same order as below, so both ways give the same bits.
        const float4 column_w = fcd::equal(m[3], zero) & fcd::equal(m[7], zero) & fcd::equal(m[11], zero) &
                                fcd::equal(m[15], one);
        // An infinite bound times a 0 of the w column is NaN, so even an affine matrix would not
        // give w = 1.
        const float4 finite = fcd::finite(lo[0]) & fcd::finite(lo[1]) & fcd::finite(lo[2]) & fcd::finite(hi[0]) &
                              fcd::finite(hi[1]) & fcd::finite(hi[2]);
        // All four lanes have to qualify; dead ones are judged by slot 0's values.
        if (affine_view && (column_w & finite).sign_bits() == 0xf) {
            float4 px[2][3], py[2][3], pz[2][3];
            for (u32 c = 0; c < 3; ++c) {
                px[0][c] = lo[0] * m[c];
                px[1][c] = hi[0] * m[c];
                py[0][c] = lo[1] * m[4 + c];
                py[1][c] = hi[1] * m[4 + c];
                pz[0][c] = lo[2] * m[8 + c];
                pz[1][c] = hi[2] * m[8 + c];
            }
            for (u32 corner = 0; corner < 8; ++corner) {
                const u32 bx = corner & 1, by = (corner >> 1) & 1, bz = corner >> 2;
                // Adds x, y and z products and then the translation, the order of the general
                // branch, where dividing by a w of 1 changes nothing.
                const float4 cx = px[bx][0] + py[by][0] + pz[bz][0] + m[12];
                const float4 cy = px[bx][1] + py[by][1] + pz[bz][1] + m[13];
                const float4 cz = px[bx][2] + py[by][2] + pz[bz][2] + m[14];
                const float4 behind = cmp_le(cz, zero);
                near_all = near_all & behind;
                behind_any = behind_any | behind;
                far_all = far_all & cmp_ge(cz, one);
                right_all = right_all & cmp_ge(cx, one);
                left_all = left_all & cmp_le(cx, minus_one);
                top_all = top_all & cmp_ge(cy, one);
                bottom_all = bottom_all & cmp_le(cy, minus_one);
                min_x = min(min_x, cx);
                min_y = min(min_y, cy);
                max_x = max(max_x, cx);
                max_y = max(max_y, cy);
            }
        } else {
            for (u32 corner = 0; corner < 8; ++corner) {
                const float4 x = corner & 1 ? hi[0] : lo[0];
                const float4 y = corner & 2 ? hi[1] : lo[1];
                const float4 z = corner & 4 ? hi[2] : lo[2];
                const float4 cx = x * m[0] + y * m[4] + z * m[8] + m[12];
                const float4 cy = x * m[1] + y * m[5] + z * m[9] + m[13];
                const float4 cz = x * m[2] + y * m[6] + z * m[10] + m[14];
                const float4 cw = x * m[3] + y * m[7] + z * m[11] + m[15];
                const float4 neg_w = zero - cw;
                const float4 behind = cmp_le(cz, zero);
                near_all = near_all & behind;
                behind_any = behind_any | behind;
                far_all = far_all & cmp_ge(cz, cw);
                right_all = right_all & cmp_ge(cx, cw);
                left_all = left_all & cmp_le(cx, neg_w);
                top_all = top_all & cmp_ge(cy, cw);
                bottom_all = bottom_all & cmp_le(cy, neg_w);
                // The plane tests above use the raw cw; the division alone sees the raised one.
                const float4 w = select(cmp_gt(cw, tiny), cw, tiny);
                const float4 nx = cx / w, ny = cy / w;
                min_x = min(min_x, nx);
                min_y = min(min_y, ny);
                max_x = max(max_x, nx);
                max_y = max(max_y, ny);
            }
        }
        const float4 outside = near_all | far_all | right_all | left_all | top_all | bottom_all;
        // Comes after outside is settled: widening the rectangle changes the size test and the
        // stored values, not the plane tests.
        min_x = select(behind_any, minus_one, min_x);
        min_y = select(behind_any, minus_one, min_y);
        max_x = select(behind_any, one, max_x);
        max_y = select(behind_any, one, max_y);
        // Stored for culled entries too, so a rectangle says nothing about visibility without its
        // mask.
        min_x.store_unaligned(task.rect_min_x + e);
        min_y.store_unaligned(task.rect_min_y + e);
        max_x.store_unaligned(task.rect_max_x + e);
        max_y.store_unaligned(task.rect_max_y + e);
        auto clamp01 = [&](float4 v) { return min(max(v, zero), one); };
        const float4 width = clamp01(max_x * half + half) - clamp01(min_x * half + half);
        const float4 height = clamp01(max_y * half + half) - clamp01(min_y * half + half);
        const float4 big_enough = cmp_le(tx, width) | cmp_le(ty, height);
        (and_not(outside, big_enough) & float4::load_bits(valid) & visible).store_bits(task.mask + e);
    }
}

// Builds a group for each result that has a store and queues them together at the end. cameras[i]
// belongs to results[i] and is read during this call only, as its planes are copied into the
// records; the store and the mask have to last until the tasks are done.
void launch_sphere_frustum_culling(u32 n, CullingResult *results, Allocator &allocator,
                                   const RenderCamera *const *cameras, ThreadPool &pool)
{
    for (u32 i = 0; i < n; ++i) {
        CullingResult &result = results[i];
        if (!result.store)
            continue;
        CullingTaskGroup *group = make_chunked_culling_task_group<SphereCullingTask>(
            allocator, pool, result.store->live_count(), SPHERE_CHUNK);
        // Broadcast once per result and then copied into each chunk's record, so tasks share no
        // view data.
        alignas(16) f32 planes[24][4];
        for (u32 p = 0; p < 6; ++p) {
            const FrustumPlane &plane = cameras[i]->planes[p];
            fcd::broadcast(planes[4 * p], plane.nx);
            fcd::broadcast(planes[4 * p + 1], plane.ny);
            fcd::broadcast(planes[4 * p + 2], plane.nz);
            fcd::broadcast(planes[4 * p + 3], plane.d);
        }
        for (u32 k = 0; k < group->record_count; ++k) {
            SphereCullingTask &t = group->task<SphereCullingTask>(k);
            t.store = result.store;
            t.mask = result.mask;
            std::memcpy(t.planes, planes, sizeof planes);
        }
        // Replaces whatever group pending named before. It has to be set before
        // queue_culling_tasks, which is given the results and not the groups.
        result.pending = group;
    }
    queue_culling_tasks(n, results, allocator, pool, fcd::sphere_task, "simd_vfc_sphere_culling");
}

void launch_obb_frustum_culling(u32 n, CullingResult *results, Allocator &allocator, const Matrix4x4 *matrices,
                                ThreadPool &pool, const f32 *x_thresholds, const f32 *y_thresholds)
{
    for (u32 i = 0; i < n; ++i) {
        CullingResult &result = results[i];
        if (!result.store)
            continue;
        // Counts entries and not slots, in whole groups of four: a count of 5 gives 8, so the
        // rectangle, mask and index arrays need room for 8.
        const u32 entries = (result.count + 3) & ~3u;
        CullingTaskGroup *group = make_chunked_culling_task_group<BoxCullingTask>(allocator, pool, entries, BOX_CHUNK);
        alignas(16) f32 view_projection[16][4];
        for (u32 e = 0; e < 16; ++e)
            fcd::broadcast(view_projection[e], matrices[i].m[e]);
        for (u32 k = 0; k < group->record_count; ++k) {
            BoxCullingTask &t = group->task<BoxCullingTask>(k);
            t.store = result.store;
            // A null list makes the kernels take entry e as slot e.
            t.indices = result.indices;
            std::memcpy(t.view_projection, view_projection, sizeof view_projection);
            fcd::broadcast(t.threshold_x, x_thresholds[i]);
            fcd::broadcast(t.threshold_y, y_thresholds[i]);
            t.rect_min_x = result.rect_min_x;
            t.rect_min_y = result.rect_min_y;
            t.rect_max_x = result.rect_max_x;
            t.rect_max_y = result.rect_max_y;
            t.mask = result.mask;
        }
        result.pending = group;
    }
    queue_culling_tasks(n, results, allocator, pool, fcd::box_task, "simd_vfc_obb_indirection");
}

// Makes a single record per result and passes both flags through to compact_visible unchanged.
void launch_build_indirection(u32 n, CullingResult *results, Allocator &allocator, bool by_slot, bool skip_rects,
                              ThreadPool &pool)
{
    for (u32 i = 0; i < n; ++i) {
        CullingResult &result = results[i];
        if (!result.store)
            continue;
        CullingTaskGroup *group = make_culling_task_group<BuildIndirectionTask>(allocator, pool, 1);
        BuildIndirectionTask &t = group->task<BuildIndirectionTask>(0);
        // Keeps the address of the caller's element, so the results array may not move or be freed
        // before the task is done.
        t.result = &result;
        t.by_slot = by_slot;
        t.skip_rects = skip_rects;
        result.pending = group;
    }
    queue_culling_tasks(n, results, allocator, pool, fcd::build_indirection_task, "build_indirection_async");
}

} // namespace ironfern
#undef IRONFERN_WIDE_CULLING
