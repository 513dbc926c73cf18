#include "animation/pose_operations.h"

#include "animation/animation_pose.h"
#include "foundation/temp_allocator.h"

#include <cmath>
#include <cstring>
#include <xmmintrin.h>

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
    for (u32 i = 0; i < n; ++i) {
        target.positions[i] = pose_ops::mix_vector(target.positions[i], c, sample.positions[i], b);
        if (target.scales[i].x * sample.scales[i].x >= 0.0f) {
            target.rotations[i] = pose_ops::mix_rotation(target.rotations[i], sample.rotations[i], b);
            target.scales[i] = pose_ops::mix_vector(target.scales[i], c, sample.scales[i], b);
        } else if (b > 0.5f) {
            target.rotations[i] = sample.rotations[i];
            target.scales[i] = sample.scales[i];
        }
    }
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
