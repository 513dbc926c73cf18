#include "animation/pose_operations.h"

#include "animation/animation_pose.h"
#include "foundation/temp_allocator.h"

#include <cmath>
#include <cstring>
#include <immintrin.h>

namespace ironfern {

namespace pose_operations_detail {

// The normalised linear mix of q0 towards q1 with share w, through the nearer hemisphere. In four lanes: one
// square root and one division of four lanes per bone.
[[gnu::always_inline]] inline Quaternion mix_rotation(const Quaternion &q0, const Quaternion &q1, f32 w)
{
    const __m128 a = _mm_loadu_ps(&q0.x), b = _mm_loadu_ps(&q1.x), share = _mm_set1_ps(w);
    const f32 dot = q0.x * q1.x + q0.y * q1.y + q0.z * q1.z + q0.w * q1.w;
    // Through the other hemisphere the mix is (q1 + q0) w - q0, which is the same sum with -q0 for q0: the sign is
    // flipped without a branch, since the two poses' hemispheres follow no pattern.
    const __m128 flip = _mm_and_ps(_mm_cmplt_ps(_mm_set1_ps(dot), _mm_setzero_ps()), _mm_set1_ps(-0.0f));
    const __m128 from = _mm_xor_ps(a, flip);
    const __m128 q = _mm_add_ps(from, _mm_mul_ps(_mm_sub_ps(b, from), share));
    const __m128 squares = _mm_mul_ps(q, q);
    const __m128 pairs = _mm_add_ps(squares, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128 length = _mm_sqrt_ps(_mm_add_ps(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(2, 3, 0, 1))));
    if (_mm_cvtss_f32(length) == 0.0f)
        return Quaternion::identity();
    Quaternion r;
    _mm_storeu_ps(&r.x, _mm_div_ps(q, length));
    return r;
}

[[gnu::always_inline]] inline Vector3 mix_vector(const Vector3 &a, f32 share_a, const Vector3 &b, f32 share_b)
{
    return {share_a * a.x + share_b * b.x, share_a * a.y + share_b * b.y, share_a * a.z + share_b * b.z};
}

// Whether bone i's two scales agree in sign (a mirrored bone is not mixed).
[[gnu::always_inline]] inline bool same_side(const Vector3 *a, const Vector3 *b, u32 i)
{
    return a[i].x * b[i].x >= 0.0f;
}

// n floats of a become share_a a + share_b b, four a step: the products and sum of mix_vector lane by lane.
void mix_floats(f32 *a, f32 share_a, const f32 *b, f32 share_b, u64 n)
{
    const __m128 sa = _mm_set1_ps(share_a), sb = _mm_set1_ps(share_b);
    u64 i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(a + i, _mm_add_ps(_mm_mul_ps(sa, _mm_loadu_ps(a + i)), _mm_mul_ps(sb, _mm_loadu_ps(b + i))));
    for (; i < n; ++i)
        a[i] = share_a * a[i] + share_b * b[i];
}

// The rotations of bones whose scales agree in sign become the mix towards the sample's with share w; answers
// whether any bone is mirrored (those are left as they are).
bool mix_rotations(Quaternion *target, const Vector3 *target_scales, const Quaternion *sample,
                   const Vector3 *sample_scales, f32 w, u32 n)
{
    bool mirrored = false;
    for (u32 i = 0; i < n; ++i) {
        if (same_side(target_scales, sample_scales, i))
            target[i] = mix_rotation(target[i], sample[i], w);
        else
            mirrored = true;
    }
    return mirrored;
}

// Where the processor has AVX-512: sixteen floats a step, and four rotations a step, each in its own 128-bit lane
// with the very operations of mix_rotation (no fused multiply-add), so the results equal the four-lane form's bit
// for bit.
[[gnu::target("avx512f"), gnu::noinline]] void mix_floats_sixteen(f32 *a, f32 share_a, const f32 *b, f32 share_b,
                                                                   u64 n)
{
    const __m512 sa = _mm512_set1_ps(share_a), sb = _mm512_set1_ps(share_b);
    for (u64 i = 0; i < n; i += 16) {
        const __mmask16 live = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        const __m512 x = _mm512_maskz_loadu_ps(live, a + i), y = _mm512_maskz_loadu_ps(live, b + i);
        _mm512_mask_storeu_ps(a + i, live, _mm512_add_ps(_mm512_mul_ps(sa, x), _mm512_mul_ps(sb, y)));
    }
}

[[gnu::target("avx512f"), gnu::noinline]] bool mix_rotations_sixteen(Quaternion *target, const Vector3 *target_scales,
                                                                      const Quaternion *sample,
                                                                      const Vector3 *sample_scales, f32 w, u32 n)
{
    const __m512 share = _mm512_set1_ps(w), zero = _mm512_setzero_ps();
    const __m512i sign = _mm512_set1_epi32(int(0x80000000u));
    const __m512 identity = _mm512_setr_ps(0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1);
    bool mirrored = false;
    for (u32 i = 0; i < n; i += 4) {
        const u32 bones = n - i < 4 ? n - i : 4;
        u32 mixed = 0;
        for (u32 k = 0; k < bones; ++k) {
            if (same_side(target_scales, sample_scales, i + k))
                mixed |= 0xfu << (4 * k);
            else
                mirrored = true;
        }
        const __mmask16 live = __mmask16(bones == 4 ? 0xffff : (1u << (4 * bones)) - 1);
        const __m512 a = _mm512_maskz_loadu_ps(live, &target[i].x), b = _mm512_maskz_loadu_ps(live, &sample[i].x);
        const __m512 p = _mm512_mul_ps(a, b);
        __m512 dot = _mm512_add_ps(p, _mm512_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1)));
        dot = _mm512_add_ps(dot, _mm512_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 2, 2)));
        dot = _mm512_add_ps(dot, _mm512_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 3, 3)));
        dot = _mm512_shuffle_ps(dot, dot, _MM_SHUFFLE(0, 0, 0, 0));
        const __mmask16 other_side = _mm512_cmp_ps_mask(dot, zero, _CMP_LT_OQ);
        const __m512 from = _mm512_castsi512_ps(
            _mm512_mask_xor_epi32(_mm512_castps_si512(a), other_side, _mm512_castps_si512(a), sign));
        const __m512 q = _mm512_add_ps(from, _mm512_mul_ps(_mm512_sub_ps(b, from), share));
        const __m512 squares = _mm512_mul_ps(q, q);
        const __m512 pairs = _mm512_add_ps(squares, _mm512_shuffle_ps(squares, squares, _MM_SHUFFLE(1, 0, 3, 2)));
        // The zero-masked form: the plain one trips GCC 12's uninitialised-use warning inside its own header.
        const __m512 length = _mm512_maskz_sqrt_ps(
            __mmask16(0xffff), _mm512_add_ps(pairs, _mm512_shuffle_ps(pairs, pairs, _MM_SHUFFLE(2, 3, 0, 1))));
        const __mmask16 empty = _mm512_cmp_ps_mask(length, zero, _CMP_EQ_OQ);
        const __m512 r = _mm512_mask_mov_ps(_mm512_div_ps(q, length), empty, identity);
        _mm512_mask_storeu_ps(&target[i].x, __mmask16(live & mixed), r);
    }
    return mirrored;
}

const bool g_wide_blend = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}();

f32 read_f32(const u8 *p)
{
    f32 v;
    std::memcpy(&v, p, 4);
    return v;
}

u64 read_u64(const u8 *p)
{
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// Bones 0 to n - 1 (n > 0) of sample folded into target, sample weighted b and target c.
void blend_bones(PoseView &target, const PoseView &sample, f32 b, f32 c, u32 n)
{
    // Channel by channel over the whole pose rather than bone by bone: positions and, unless a bone is mirrored,
    // scales are plain arrays of floats mixed many at a time.
    f32 *positions = &target.positions[0].x, *scales = &target.scales[0].x;
    const f32 *sample_positions = &sample.positions[0].x, *sample_scales = &sample.scales[0].x;
    bool mirrored;
    if (g_wide_blend) {
        mix_floats_sixteen(positions, c, sample_positions, b, 3 * u64(n));
        mirrored = mix_rotations_sixteen(target.rotations, target.scales, sample.rotations, sample.scales, b, n);
        if (!mirrored)
            mix_floats_sixteen(scales, c, sample_scales, b, 3 * u64(n));
    } else {
        mix_floats(positions, c, sample_positions, b, 3 * u64(n));
        mirrored = mix_rotations(target.rotations, target.scales, sample.rotations, sample.scales, b, n);
        if (!mirrored)
            mix_floats(scales, c, sample_scales, b, 3 * u64(n));
    }
    if (mirrored) {
        for (u32 i = 0; i < n; ++i) {
            if (same_side(target.scales, sample.scales, i)) {
                target.scales[i] = mix_vector(target.scales[i], c, sample.scales[i], b);
            } else if (b > 0.5f) {
                target.rotations[i] = sample.rotations[i];
                target.scales[i] = sample.scales[i];
            }
        }
    }
}

} // namespace pose_operations_detail

namespace pose_ops = pose_operations_detail;


void copy_pose(PoseView &target, const PoseView &source, u32 n)
{
    if (n) {
        std::memcpy(target.rotations, source.rotations, u64(n) * sizeof(Quaternion));
        std::memcpy(target.positions, source.positions, u64(n) * sizeof(Vector3));
        std::memcpy(target.scales, source.scales, u64(n) * sizeof(Vector3));
    }
    if (!target.curves || target.curves == source.curves)
        return;
    Array<u8> &to = target.curves->bytes();
    if (!source.curves) {
        to.resize(0);
        return;
    }
    const Array<u8> &from = source.curves->bytes();
    to.resize(from.size());
    if (from.size())
        std::memcpy(to.data(), from.data(), from.size());
}

void blend_bone(const PoseView &base, PoseView &target, u32 b, f32 w)
{
    if (w == 0.0f) {
        target.rotations[b] = base.rotations[b];
        target.positions[b] = base.positions[b];
        target.scales[b] = base.scales[b];
        return;
    }
    if (w == 1.0f)
        return;
    target.positions[b] = pose_ops::mix_vector(base.positions[b], 1.0f - w, target.positions[b], w);
    if (base.scales[b].x * target.scales[b].x < 0.0f) {
        // A mirrored bone cannot be mixed with an unmirrored one: the larger share wins whole.
        if (w < 0.5f) {
            target.rotations[b] = base.rotations[b];
            target.scales[b] = base.scales[b];
        }
        return;
    }
    target.rotations[b] = pose_ops::mix_rotation(base.rotations[b], target.rotations[b], w);
    target.scales[b] = pose_ops::mix_vector(base.scales[b], 1.0f - w, target.scales[b], w);
}

void blend_into_average(PoseView &target, f32 acc, const PoseView &sample, f32 w, u32 n)
{
    if (acc == 0.0f) {
        copy_pose(target, sample, n);
        return;
    }
    const f32 b = w / (acc + w);
    const f32 c = 1.0f - b;
    if (n)
        pose_ops::blend_bones(target, sample, b, c, n);
    if (target.curves && sample.curves)
        merge_curve_values(*sample.curves, *target.curves, c);
}

void add_offset_pose(PoseView &target, const PoseView &offset, f32 w, const f32 *bone_weights, u32 n)
{
    for (u32 i = 0; i < n; ++i) {
        const f32 d = bone_weights ? w * bone_weights[i] : w;
        const Vector3 &p = offset.positions[i];
        Vector3 &tp = target.positions[i];
        tp = {tp.x + d * p.x, tp.y + d * p.y, tp.z + d * p.z};
        if (target.scales[i].x * offset.scales[i].x < 0.0f)
            continue;
        const Quaternion &r = offset.rotations[i];
        const f32 l = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
        const Vector3 axis = l == 0.0f ? Vector3{1.0f, 0.0f, 0.0f} : Vector3{r.x / l, r.y / l, r.z / l};
        const f32 h = std::atan2(l, r.w) * d;
        const f32 s = std::sin(h);
        const Quaternion delta = {axis.x * s, axis.y * s, axis.z * s, std::cos(h)};
        target.rotations[i] = Quaternion::product(target.rotations[i], delta);
        const Vector3 &os = offset.scales[i];
        Vector3 &ts = target.scales[i];
        ts = {ts.x + d * os.x, ts.y + d * os.y, ts.z + d * os.z};
    }
}

void merge_curve_values(const CurveValueTable &base, CurveValueTable &target, f32 x)
{
    if (&base == &target) {
        // Every key is in both: x T + (1 - x) T.
        Array<u8> &bytes = target.bytes();
        const u32 n = bytes.size() / 12;
        for (u32 i = 0; i < n; ++i) {
            const f32 v = pose_ops::read_f32(bytes.data() + 4 * i);
            const f32 merged = x * v + (1.0f - x) * v;
            std::memcpy(bytes.data() + 4 * i, &merged, 4);
        }
        return;
    }
    const Array<u8> &from = base.bytes();
    Array<u8> &to = target.bytes();
    const u32 nb = from.size() / 12;
    const u32 nt = to.size() / 12;
    const u8 *b_values = from.data();
    const u8 *b_keys = from.data() + 4 * u64(nb);

    // The target's old entries, read while the result overwrites them. A thread without a scratch pool takes the
    // copy from the table's own allocator.
    TempAllocator temp;
    u8 *old = nullptr;
    Allocator *spill = nullptr;
    if (nt) {
        old = static_cast<u8 *>(temp.allocate(12 * u64(nt), 8).pointer);
        if (!old) {
            spill = &to.allocator();
            old = static_cast<u8 *>(spill->allocate(12 * u64(nt), 8).pointer);
            if (!old)
                allocation_failed(*spill, 12 * u64(nt), 8);
        }
        std::memcpy(old, to.data(), 12 * u64(nt));
    }
    const u8 *t_values = old;
    const u8 *t_keys = old + 4 * u64(nt);

    u32 m = 0;
    for (u32 i = 0, j = 0; i < nt || j < nb; ++m) {
        if (j == nb || (i < nt && pose_ops::read_u64(t_keys + 8 * u64(i)) < pose_ops::read_u64(b_keys + 8 * u64(j))))
            ++i;
        else if (i == nt || pose_ops::read_u64(b_keys + 8 * u64(j)) < pose_ops::read_u64(t_keys + 8 * u64(i)))
            ++j;
        else
            ++i, ++j;
    }
    to.resize(12 * m);
    u8 *values = to.data();
    u8 *keys = to.data() + 4 * u64(m);
    u32 r = 0;
    for (u32 i = 0, j = 0; i < nt || j < nb; ++r) {
        u64 key;
        f32 value;
        if (j == nb || (i < nt && pose_ops::read_u64(t_keys + 8 * u64(i)) < pose_ops::read_u64(b_keys + 8 * u64(j)))) {
            key = pose_ops::read_u64(t_keys + 8 * u64(i));
            value = x * pose_ops::read_f32(t_values + 4 * u64(i));
            ++i;
        } else if (i == nt || pose_ops::read_u64(b_keys + 8 * u64(j)) < pose_ops::read_u64(t_keys + 8 * u64(i))) {
            key = pose_ops::read_u64(b_keys + 8 * u64(j));
            value = (1.0f - x) * pose_ops::read_f32(b_values + 4 * u64(j));
            ++j;
        } else {
            key = pose_ops::read_u64(t_keys + 8 * u64(i));
            value = x * pose_ops::read_f32(t_values + 4 * u64(i)) + (1.0f - x) * pose_ops::read_f32(b_values + 4 * u64(j));
            ++i, ++j;
        }
        std::memcpy(values + 4 * u64(r), &value, 4);
        std::memcpy(keys + 8 * u64(r), &key, 8);
    }
    if (spill)
        spill->deallocate(old);
}

} // namespace ironfern
