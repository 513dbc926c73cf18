#include "animation/clip_decoder.h"

#include "foundation/allocator.h"

#include <cmath>
#include <cstring>
#include <immintrin.h>

namespace ironfern {

namespace clip_decoder_detail {

enum : u16 {
    RECORD_EVENT = 2,
    RECORD_END = 3,
    RECORD_RAW_POSITION = 4,
    RECORD_RAW_ROTATION = 5,
    RECORD_RAW_SCALE = 6,
    RECORD_CURVE = 7,
    RECORD_COMPRESSED_SCALE = 0x4000,
    RECORD_COMPRESSED_POSITION = 0x8000,
    RECORD_COMPRESSED_ROTATION = 0xC000,
};

template <class T> T load(const u8 *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

f32 quantised_factor()
{
    constexpr u32 bits = 0x39A00140u; // 10 / 32767 as f32
    f32 f;
    std::memcpy(&f, &bits, 4);
    return f;
}

[[gnu::always_inline]] inline Vector3 dequantise(const u8 *p)
{
    const f32 f = quantised_factor();
    return {f32(load<u16>(p)) * f - 10.0f, f32(load<u16>(p + 2)) * f - 10.0f, f32(load<u16>(p + 4)) * f - 10.0f};
}

// The packed rotation as lanes x, y, z, w. The dropped component's place changes from key to key, so the lanes are
// put in place by selecting among the four arrangements rather than by stores to an indexed array, whose reload as
// one vector would wait for the four stores.
[[gnu::always_inline]] inline __m128 unpack_lanes(u32 packed)
{
    // The three 10-bit numbers in lanes 0 to 2, each converted where it lies: a number shifted by 10 or 20 bits
    // converts exactly, and its scale carries the matching power of two, so each lane is n × 3/2048 − 0.75 to the
    // bit, as from the number alone.
    const __m128i fields =
        _mm_and_si128(_mm_set1_epi32(int(packed >> 2)), _mm_setr_epi32(0x3ff, 0x3ff << 10, 0x3ff << 20, 0));
    const __m128 scales = _mm_setr_ps(3.0f / 2048.0f, 3.0f / 2048.0f / 1024.0f, 3.0f / 2048.0f / 1048576.0f, 0.0f);
    const __m128 abd = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(fields), scales), _mm_setr_ps(0.75f, 0.75f, 0.75f, 0.0f));
    // The dropped component: 1 − a² − b² − d² in that order, and the square root instruction itself (the library
    // call would first test the argument for errno's sake).
    const __m128 squares = _mm_mul_ps(abd, abd);
    __m128 rest = _mm_sub_ss(_mm_set_ss(1.0f), squares);
    rest = _mm_sub_ss(rest, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(1, 1, 1, 1)));
    rest = _mm_sub_ss(rest, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(2, 2, 2, 2)));
    rest = _mm_sqrt_ss(rest);
    // (a, b, d, rest): d and rest paired first, then put after a and b.
    const __m128 d_rest = _mm_shuffle_ps(abd, rest, _MM_SHUFFLE(0, 0, 2, 2));
    const __m128 v = _mm_shuffle_ps(abd, d_rest, _MM_SHUFFLE(2, 0, 1, 0));
    // Component c holds v[(c - m - 1) mod 4] when m is the dropped one.
    const __m128i m = _mm_set1_epi32(int(packed & 3));
    const __m128 m0 = _mm_castsi128_ps(_mm_cmpeq_epi32(m, _mm_setzero_si128()));
    const __m128 m1 = _mm_castsi128_ps(_mm_cmpeq_epi32(m, _mm_set1_epi32(1)));
    const __m128 m2 = _mm_castsi128_ps(_mm_cmpeq_epi32(m, _mm_set1_epi32(2)));
    const __m128 m3 = _mm_castsi128_ps(_mm_cmpeq_epi32(m, _mm_set1_epi32(3)));
    __m128 q = _mm_and_ps(m0, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 1, 0, 3)));
    q = _mm_or_ps(q, _mm_and_ps(m1, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2))));
    q = _mm_or_ps(q, _mm_and_ps(m2, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 3, 2, 1))));
    return _mm_or_ps(q, _mm_and_ps(m3, v));
}

[[gnu::always_inline]] inline Quaternion unpack(u32 packed)
{
    alignas(16) f32 c[4];
    _mm_store_ps(c, unpack_lanes(packed));
    return {c[0], c[1], c[2], c[3]};
}

// A new rotation key, negated when it lies in the other hemisphere from the previous one (the products summed as
// x, y, z, w in order). Without a branch: packed keys change sign wherever their largest component changes, which
// follows no pattern a predictor could learn.
[[gnu::always_inline]] inline __m128 nearer(__m128 q, __m128 previous)
{
    const __m128 p = _mm_mul_ps(q, previous);
    const __m128 sum = _mm_add_ss(_mm_add_ss(_mm_add_ss(p, _mm_shuffle_ps(p, p, 1)), _mm_shuffle_ps(p, p, 2)),
                                  _mm_shuffle_ps(p, p, 3));
    const __m128 opposite = _mm_cmplt_ps(_mm_shuffle_ps(sum, sum, _MM_SHUFFLE(0, 0, 0, 0)), _mm_setzero_ps());
    return _mm_xor_ps(q, _mm_and_ps(opposite, _mm_set1_ps(-0.0f)));
}

Vector3 read_vector(const u8 *&p, bool quantised)
{
    Vector3 v;
    if (quantised) {
        v = dequantise(p);
        p += 6;
    } else {
        std::memcpy(&v, p, 12);
        p += 12;
    }
    return v;
}

template <class T> void fill(KeyWindow<T> &w, const T &value)
{
    for (u32 k = 0; k < 4; ++k) {
        w.time[k] = 0.0f;
        w.value[k] = value;
    }
}

// The kept keys' times move down one place as one 16-byte move (its last lane, the first value's, is overwritten).
inline void shift_times(f32 *time, f32 t)
{
    _mm_storeu_ps(time, _mm_loadu_ps(time + 1));
    time[3] = t;
}

// The three kept keys move down one place in whole 16-byte loads and stores, all loads first: a library memmove
// call per key cost more than the move.
inline void shift(VectorWindow &w, f32 time, const Vector3 &value)
{
    shift_times(w.time, time);
    // Values of 12 bytes: floats 3 to 11 go to 0 to 8 as three loads that overlap at the end.
    f32 *v = &w.value[0].x;
    const __m128 a = _mm_loadu_ps(v + 3), b = _mm_loadu_ps(v + 7), c = _mm_loadu_ps(v + 8);
    _mm_storeu_ps(v, a);
    _mm_storeu_ps(v + 4, b);
    _mm_storeu_ps(v + 5, c);
    w.value[3] = value;
}

inline void shift(RotationWindow &w, f32 time, __m128 value)
{
    shift_times(w.time, time);
    f32 *v = &w.value[0].x;
    const __m128 a = _mm_loadu_ps(v + 4), b = _mm_loadu_ps(v + 8), c = _mm_loadu_ps(v + 12);
    _mm_storeu_ps(v, a);
    _mm_storeu_ps(v + 4, b);
    _mm_storeu_ps(v + 8, c);
    _mm_storeu_ps(v + 12, value);
}

inline void shift(CurveWindow &w, f32 time, f32 value)
{
    shift_times(w.time, time);
    w.value[0] = w.value[1];
    w.value[1] = w.value[2];
    w.value[2] = w.value[3];
    w.value[3] = value;
}

// The Hermite segment of a window at time x < t3 as the weight of each of the four keys: the curve is linear in the
// keys' values, so the tangents' differences fold into the weights once per segment and each channel then costs
// four products and three sums. The weights depend only on the keys' times, so windows with the same times share
// them.
struct Segment {
    __m128 w0, w1, w2, w3; // each broadcast to four lanes
};

// The times of the four keys in `t`. The segment's three ratios (where x lies in it and the two tangent scales)
// come from one division of four lanes.
inline Segment segment(__m128 t, f32 x)
{
    // On [t1, t2]: m0 = (y2 - y0) (t2 - t1) / (t2 - t0), m1 = (y3 - y1) (t2 - t1) / (t3 - t1).
    // On [t2, t3], once the channel's last key came in: m0 = (y3 - y1) (t3 - t2) / (t3 - t1), m1 = y3 - y2.
    const bool last = x >= _mm_cvtss_f32(_mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 2, 2)));
    __m128 above, spans;
    if (last) {
        above = _mm_sub_ps(_mm_move_ss(_mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 3, 3)), _mm_set_ss(x)),
                           _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 2, 2)));
        spans = _mm_sub_ps(_mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 3, 3)),
                           _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 2)));
    } else {
        above = _mm_sub_ps(_mm_move_ss(_mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 2, 2)), _mm_set_ss(x)),
                           _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1)));
        spans = _mm_sub_ps(_mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 2, 2)),
                           _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 0, 1)));
    }
    // (s, scale of m0, scale of m1 on [t1, t2], -)
    alignas(16) f32 r[4];
    _mm_store_ps(r, _mm_div_ps(above, spans));
    const f32 s = r[0], s2 = s * s, s3 = s2 * s;
    const f32 h00 = 2.0f * s3 - 3.0f * s2 + 1.0f, h10 = s3 - 2.0f * s2 + s;
    const f32 h01 = 3.0f * s2 - 2.0f * s3, h11 = s3 - s2;
    const f32 a = h10 * r[1];
    Segment g;
    if (last) {
        g.w0 = _mm_setzero_ps();
        g.w1 = _mm_set1_ps(-a);
        g.w2 = _mm_set1_ps(h00 - h11);
        g.w3 = _mm_set1_ps(a + h01 + h11);
    } else {
        const f32 b = h11 * r[2];
        g.w0 = _mm_set1_ps(-a);
        g.w1 = _mm_set1_ps(h00 - b);
        g.w2 = _mm_set1_ps(a + h01);
        g.w3 = _mm_set1_ps(b);
    }
    return g;
}

// The segment over four lanes of values, the values of key i in y[i].
inline __m128 hermite_lanes(const Segment &g, const __m128 (&y)[4])
{
    const __m128 low = _mm_add_ps(_mm_mul_ps(g.w0, y[0]), _mm_mul_ps(g.w1, y[1]));
    const __m128 high = _mm_add_ps(_mm_mul_ps(g.w2, y[2]), _mm_mul_ps(g.w3, y[3]));
    return _mm_add_ps(low, high);
}

inline __m128 hermite_lanes(__m128 t, const __m128 (&y)[4], f32 x) { return hermite_lanes(segment(t, x), y); }

// Divided by the length; (0, 0, 0, 1) for a length of 0 or NaN.
inline Quaternion normalised(__m128 q)
{
    // The squared length in every lane: x² + z² and y² + w² first, then their sum.
    const __m128 squares = _mm_mul_ps(q, q);
    const __m128 pairs = _mm_add_ps(squares, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128 length = _mm_sqrt_ps(_mm_add_ps(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(2, 3, 0, 1))));
    // Zero and NaN both fail `length > 0`.
    if (!_mm_comigt_ss(length, _mm_setzero_ps()))
        return Quaternion::identity();
    Quaternion r;
    _mm_storeu_ps(&r.x, _mm_div_ps(q, length));
    return r;
}

inline Vector3 vector_of_lanes(__m128 v)
{
    alignas(16) f32 lanes[4];
    _mm_store_ps(lanes, v);
    return {lanes[0], lanes[1], lanes[2]};
}

// Lanes 0 to 2 written as a Vector3: x and y as one 8-byte store, z as one 4-byte store.
inline void store_lanes(Vector3 &out, __m128 v)
{
    _mm_storel_pi(reinterpret_cast<__m64 *>(&out.x), v);
    _mm_store_ss(&out.z, _mm_movehl_ps(v, v));
}

// A Vector3 key's value loaded as four lanes: x, y and z, and the next float in the block in lane 3, which no
// result reads.
struct VectorKeys {
    explicit VectorKeys(const VectorWindow &w)
        : y{_mm_loadu_ps(&w.value[0].x), _mm_loadu_ps(&w.value[1].x), _mm_loadu_ps(&w.value[2].x),
            _mm_loadu_ps(&w.value[3].x)},
          times(_mm_loadu_ps(w.time))
    {}
    __m128 y[4];
    __m128 times;
};

struct RotationKeys {
    explicit RotationKeys(const RotationWindow &w)
        : y{_mm_loadu_ps(&w.value[0].x), _mm_loadu_ps(&w.value[1].x), _mm_loadu_ps(&w.value[2].x),
            _mm_loadu_ps(&w.value[3].x)},
          times(_mm_loadu_ps(w.time))
    {}
    __m128 y[4];
    __m128 times;
};

inline Vector3 sample_vector(const VectorWindow &w, f32 x)
{
    if (x >= w.time[3])
        return w.value[3];
    const VectorKeys keys(w);
    return vector_of_lanes(hermite_lanes(keys.times, keys.y, x));
}

inline Quaternion sample_rotation(const RotationWindow &w, f32 x)
{
    if (x >= w.time[3])
        return w.value[3];
    const RotationKeys keys(w);
    return normalised(hermite_lanes(keys.times, keys.y, x));
}

inline f32 sample_curve(const CurveWindow &w, f32 x)
{
    if (x >= w.time[3])
        return w.value[3];
    const __m128 y[4] = {_mm_set_ss(w.value[0]), _mm_set_ss(w.value[1]), _mm_set_ss(w.value[2]),
                         _mm_set_ss(w.value[3])};
    return _mm_cvtss_f32(hermite_lanes(_mm_loadu_ps(w.time), y, x));
}

// The three window arrays of a decoder's bones.
template <class Vector, class Rotation> struct ChannelArrays {
    Vector *position;
    Rotation *rotation;
    Vector *scale;
};
using Channels = ChannelArrays<VectorWindow, RotationWindow>;
using ConstChannels = ChannelArrays<const VectorWindow, const RotationWindow>;

} // namespace clip_decoder_detail

namespace cdd = clip_decoder_detail;

f32 sample_window(const CurveWindow &w, f32 x) { return cdd::sample_curve(w, x); }

Vector3 sample_window(const VectorWindow &w, f32 x) { return cdd::sample_vector(w, x); }

Quaternion sample_window(const RotationWindow &w, f32 x) { return cdd::sample_rotation(w, x); }

namespace clip_decoder_detail {

constexpr u32 PREFETCH_BONES = 8;
constexpr u32 PREFETCH_POSE = 8;

// Every fourth bone, the windows of the four bones PREFETCH_BONES ahead and the pose a little ahead are asked for.
[[gnu::always_inline]] inline void prefetch_bones(const ConstChannels &c, u32 i, u32 n, Quaternion *rotations,
                                                  Vector3 *positions, Vector3 *scales)
{
    if (i % 4)
        return;
    // Three streams the processor may not follow far enough ahead on its own: 256, 320 and 256 bytes a step.
    if (i + PREFETCH_BONES < n) {
        const u32 bones = n - (i + PREFETCH_BONES) < 4 ? n - (i + PREFETCH_BONES) : 4;
        const char *p = reinterpret_cast<const char *>(c.position + i + PREFETCH_BONES);
        const char *r = reinterpret_cast<const char *>(c.rotation + i + PREFETCH_BONES);
        const char *s = reinterpret_cast<const char *>(c.scale + i + PREFETCH_BONES);
        for (u32 line = 0; line < bones * sizeof(VectorWindow); line += 64) {
            _mm_prefetch(p + line, _MM_HINT_T0);
            _mm_prefetch(s + line, _MM_HINT_T0);
        }
        for (u32 line = 0; line < bones * sizeof(RotationWindow); line += 64)
            _mm_prefetch(r + line, _MM_HINT_T0);
    }
    // The pose is written once a frame and has mostly left the cache since: its lines are asked for ahead, so the
    // stores do not wait for them.
    if (i + PREFETCH_POSE < n) {
        _mm_prefetch(reinterpret_cast<const char *>(rotations + i + PREFETCH_POSE), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(positions + i + PREFETCH_POSE), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(scales + i + PREFETCH_POSE), _MM_HINT_T0);
    }
}

[[gnu::always_inline]] inline void sample_bone(const ConstChannels &c, u32 i, f32 x, Quaternion &rotation,
                                               Vector3 &position, Vector3 &scale)
{
    if (x < c.position[i].time[3]) {
        // A bone's three channels mostly have their keys at the same times: one segment then serves all three.
        const VectorKeys p(c.position[i]), s(c.scale[i]);
        const RotationKeys r(c.rotation[i]);
        const __m128 same = _mm_and_ps(_mm_cmpeq_ps(p.times, r.times), _mm_cmpeq_ps(p.times, s.times));
        if (_mm_movemask_ps(same) == 0xf) {
            const Segment g = segment(p.times, x);
            rotation = normalised(hermite_lanes(g, r.y));
            store_lanes(position, hermite_lanes(g, p.y));
            store_lanes(scale, hermite_lanes(g, s.y));
            return;
        }
    }
    rotation = sample_rotation(c.rotation[i], x);
    position = sample_vector(c.position[i], x);
    scale = sample_vector(c.scale[i], x);
}

// Four bones a step where the processor has AVX-512, each bone in its own 128-bit lane and taken through the very
// operations of sample_bone's shared segment (no fused multiply-add), so the results equal the four-lane form's
// bit for bit. A step whose four bones do not all share their channels' times, or where a channel has ended,
// takes the four-lane form bone by bone.
struct WideRows {
    // Sixteen bytes at `at` in each of four consecutive windows of the given size.
    template <class Window>
    [[gnu::target("avx512f"), gnu::always_inline]] static __m512 load(const Window *, const f32 *at)
    {
        constexpr u32 STRIDE = sizeof(Window) / sizeof(f32);
        __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(at));
        v = _mm512_insertf32x4(v, _mm_loadu_ps(at + STRIDE), 1);
        v = _mm512_insertf32x4(v, _mm_loadu_ps(at + 2 * STRIDE), 2);
        return _mm512_insertf32x4(v, _mm_loadu_ps(at + 3 * STRIDE), 3);
    }

    // hermite_lanes over the rows of four consecutive windows.
    template <class Window>
    [[gnu::target("avx512f"), gnu::always_inline]] static __m512 hermite(const __m512 (&w)[4], const Window *v)
    {
        const __m512 low =
            _mm512_add_ps(_mm512_mul_ps(w[0], load(v, &v->value[0].x)), _mm512_mul_ps(w[1], load(v, &v->value[1].x)));
        const __m512 high =
            _mm512_add_ps(_mm512_mul_ps(w[2], load(v, &v->value[2].x)), _mm512_mul_ps(w[3], load(v, &v->value[3].x)));
        return _mm512_add_ps(low, high);
    }
};

#define IRONFERN_LANE_SHUFFLE(v, a, b, c, d) _mm512_shuffle_ps((v), (v), _MM_SHUFFLE(d, c, b, a))

[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 negated(__m512 v)
{
    return _mm512_castsi512_ps(_mm512_xor_epi32(_mm512_castps_si512(v), _mm512_set1_epi32(int(0x80000000u))));
}

// The key weights of four bones' shared segments, or none when one of the bones takes the one-bone form.
struct WideSegment {
    bool shared;
    __m512 w[4];
};

[[gnu::target("avx512f"), gnu::always_inline]] inline WideSegment wide_segment(const ConstChannels &c, u32 i, __m512 x)
{
    WideSegment g;
    const __m512 t = WideRows::load(c.position, c.position[i].time);
    const __mmask16 same = _mm512_cmp_ps_mask(t, WideRows::load(c.rotation, c.rotation[i].time), _CMP_EQ_OQ) &
                           _mm512_cmp_ps_mask(t, WideRows::load(c.scale, c.scale[i].time), _CMP_EQ_OQ);
    const __mmask16 before_end = _mm512_cmp_ps_mask(x, t, _CMP_LT_OQ) & 0x8888;
    g.shared = same == 0xffff && before_end == 0x8888;
    // The segment of each bone, as segment() computes it.
    const __m512 one = _mm512_set1_ps(1.0f), two = _mm512_set1_ps(2.0f), three = _mm512_set1_ps(3.0f);
    const __m512 t1 = IRONFERN_LANE_SHUFFLE(t, 1, 1, 1, 1), t2 = IRONFERN_LANE_SHUFFLE(t, 2, 2, 2, 2),
                 t3 = IRONFERN_LANE_SHUFFLE(t, 3, 3, 3, 3);
    const __mmask16 last = _mm512_cmp_ps_mask(x, t2, _CMP_GE_OQ);
    const __m512 above = _mm512_mask_blend_ps(last, _mm512_sub_ps(_mm512_mask_mov_ps(t2, 0x1111, x), t1),
                                              _mm512_sub_ps(_mm512_mask_mov_ps(t3, 0x1111, x), t2));
    const __m512 spans = _mm512_mask_blend_ps(
        last, _mm512_sub_ps(IRONFERN_LANE_SHUFFLE(t, 2, 2, 3, 3), IRONFERN_LANE_SHUFFLE(t, 1, 0, 1, 1)),
        _mm512_sub_ps(t3, IRONFERN_LANE_SHUFFLE(t, 2, 1, 1, 1)));
    const __m512 r = _mm512_div_ps(above, spans);
    const __m512 s = IRONFERN_LANE_SHUFFLE(r, 0, 0, 0, 0);
    const __m512 s2 = _mm512_mul_ps(s, s), s3 = _mm512_mul_ps(s2, s);
    const __m512 h00 = _mm512_add_ps(_mm512_sub_ps(_mm512_mul_ps(two, s3), _mm512_mul_ps(three, s2)), one);
    const __m512 h10 = _mm512_add_ps(_mm512_sub_ps(s3, _mm512_mul_ps(two, s2)), s);
    const __m512 h01 = _mm512_sub_ps(_mm512_mul_ps(three, s2), _mm512_mul_ps(two, s3));
    const __m512 h11 = _mm512_sub_ps(s3, s2);
    const __m512 a = _mm512_mul_ps(h10, IRONFERN_LANE_SHUFFLE(r, 1, 1, 1, 1));
    const __m512 b = _mm512_mul_ps(h11, IRONFERN_LANE_SHUFFLE(r, 2, 2, 2, 2));
    g.w[0] = _mm512_mask_blend_ps(last, negated(a), _mm512_setzero_ps());
    g.w[1] = _mm512_mask_blend_ps(last, _mm512_sub_ps(h00, b), negated(a));
    g.w[2] = _mm512_mask_blend_ps(last, _mm512_add_ps(a, h01), _mm512_sub_ps(h00, h11));
    g.w[3] = _mm512_mask_blend_ps(last, b, _mm512_add_ps(_mm512_add_ps(a, h01), h11));
    return g;
}

// Each step weighs the next four bones' keys before it mixes this step's: the two long chains of divisions and
// square roots then overlap instead of following one another.
[[gnu::target("avx512f"), gnu::noinline]] void sample_bones_wide(const ConstChannels &c, f32 time, u32 n,
                                                                  Quaternion *rotations, Vector3 *positions,
                                                                  Vector3 *scales)
{
    const __m512 x = _mm512_set1_ps(time);
    const __m512 zero = _mm512_setzero_ps();
    const __m512 identity = _mm512_setr_ps(0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1);
    u32 i = 0;
    WideSegment g = {};
    if (n >= 4)
        g = wide_segment(c, 0, x);
    for (; i + 4 <= n; i += 4) {
        prefetch_bones(c, i, n, rotations, positions, scales);
        WideSegment next = {};
        if (i + 8 <= n)
            next = wide_segment(c, i + 4, x);
        if (!g.shared) {
            for (u32 k = i; k < i + 4; ++k)
                sample_bone(c, k, time, rotations[k], positions[k], scales[k]);
            g = next;
            continue;
        }
        const __m512 q = WideRows::hermite(g.w, c.rotation + i);
        const __m512 p = WideRows::hermite(g.w, c.position + i);
        const __m512 sc = WideRows::hermite(g.w, c.scale + i);
        // normalised(), each bone's length in its four lanes.
        const __m512 squares = _mm512_mul_ps(q, q);
        const __m512 pairs = _mm512_add_ps(squares, IRONFERN_LANE_SHUFFLE(squares, 2, 3, 0, 1));
        // The zero-masked form: the plain one trips GCC 12's uninitialised-use warning inside its own header.
        const __m512 length =
            _mm512_maskz_sqrt_ps(__mmask16(0xffff), _mm512_add_ps(pairs, IRONFERN_LANE_SHUFFLE(pairs, 1, 0, 3, 2)));
        const __mmask16 positive = _mm512_cmp_ps_mask(length, zero, _CMP_GT_OQ);
        _mm512_storeu_ps(&rotations[i].x, _mm512_mask_blend_ps(positive, identity, _mm512_div_ps(q, length)));
        _mm512_mask_storeu_ps(&positions[i].x, 0x0fff, _mm512_maskz_compress_ps(0x7777, p));
        _mm512_mask_storeu_ps(&scales[i].x, 0x0fff, _mm512_maskz_compress_ps(0x7777, sc));
        g = next;
    }
    for (; i < n; ++i)
        sample_bone(c, i, time, rotations[i], positions[i], scales[i]);
}

#undef IRONFERN_LANE_SHUFFLE

const bool g_wide_sampling = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}();

} // namespace clip_decoder_detail

void ClipDecoder::sample_bones(u32 n, Quaternion *rotations, Vector3 *positions, Vector3 *scales) const
{
    const cdd::ConstChannels c = {position_windows(), rotation_windows(), scale_windows()};
    if (cdd::g_wide_sampling) {
        cdd::sample_bones_wide(c, m_time, n, rotations, positions, scales);
        return;
    }
    for (u32 i = 0; i < n; ++i) {
        cdd::prefetch_bones(c, i, n, rotations, positions, scales);
        cdd::sample_bone(c, i, m_time, rotations[i], positions[i], scales[i]);
    }
}

u64 ClipDecoder::block_size(u32 bones, u32 curves)
{
    const u64 size = HEADER_SIZE + u64(bones) * (2 * sizeof(VectorWindow) + sizeof(RotationWindow)) +
                     u64(curves) * sizeof(CurveWindow);
    return ((size + 15) & ~u64(15)) + 16;
}

ClipDecoder *ClipDecoder::create(Allocator &allocator, u32 bones, u32 curves)
{
    const u64 size = block_size(bones, curves);
    MemoryBlock block = allocator.allocate(size, 64);
    if (!block.pointer)
        allocation_failed(allocator, size, 64);
    ClipDecoder *decoder = static_cast<ClipDecoder *>(block.pointer);
    std::memset(static_cast<u8 *>(block.pointer) + size - 16, 0, 16);
    decoder->init(bones, curves);
    return decoder;
}

void ClipDecoder::destroy(Allocator &allocator, ClipDecoder *decoder) { allocator.deallocate(decoder); }

void ClipDecoder::init(u32 bones, u32 curves)
{
    m_time = 0.0f;
    m_ended = 0;
    m_bone_count = bones;
    m_curve_count = curves;
    m_event_count = 0;
    std::memset(m_events, 0, sizeof(m_events));
}

const u8 *ClipDecoder::reset(const u8 *key_data)
{
    m_time = 0.0f;
    m_ended = 0;
    const u8 *flags = key_data + 2;
    const u8 *p = flags + u64((3ull * m_bone_count + 15) / 16) * 2;
    auto bit = [flags](u64 k) { return (flags[k / 8] >> (k % 8)) & 1; };
    VectorWindow *positions = position_windows(), *scales = scale_windows();
    RotationWindow *rotations = rotation_windows();
    for (u32 i = 0; i < m_bone_count; ++i) {
        cdd::fill(positions[i], cdd::read_vector(p, bit(3ull * i)));
        Quaternion q;
        if (bit(3ull * i + 1)) {
            q = cdd::unpack(cdd::load<u32>(p));
            p += 4;
        } else {
            std::memcpy(&q, p, 16);
            p += 16;
        }
        cdd::fill(rotations[i], q);
        cdd::fill(scales[i], cdd::read_vector(p, bit(3ull * i + 2)));
    }
    CurveWindow *c = curves();
    for (u32 j = 0; j < m_curve_count; ++j, p += 4)
        cdd::fill(c[j], cdd::load<f32>(p));
    return p;
}

const u8 *ClipDecoder::advance(const u8 *stream, f32 t)
{
    m_time = t;
    const u8 *p = stream;
    const cdd::Channels c = {position_windows(), rotation_windows(), scale_windows()};
    // Sampling reads every window after the advance: the block is asked for in order, a little per key, into the
    // second-level cache, which leaves the first level's few outstanding misses to the keys' own windows.
    const char *sweep = reinterpret_cast<const char *>(c.position);
    const char *const sweep_end = reinterpret_cast<const char *>(c.scale + m_bone_count);
    for (;;) {
        const u16 word = cdd::load<u16>(p);
        // Compressed keys are nearly every record: tested first, ahead of the switch over the rare kinds.
        if (word & 0xC000) {
            if (sweep < sweep_end) {
                _mm_prefetch(sweep, _MM_HINT_T1);
                _mm_prefetch(sweep + 64, _MM_HINT_T1);
                sweep += 128;
            }
            const u16 kind = u16(word & 0xC000);
            const u32 h = (u32(word) << 16) | cdd::load<u16>(p + 2);
            u32 bone = (h >> 20) & 0x3ff;
            const u8 *payload = p + 4;
            if (bone == 1023) {
                bone = cdd::load<u32>(p + 4) + 1023;
                payload = p + 8;
            }
            const f32 time = f32(h & 0xfffff) * 0.001f;
            if (kind == cdd::RECORD_COMPRESSED_ROTATION) {
                RotationWindow &w = c.rotation[bone];
                if (t < w.time[2])
                    return p;
                const __m128 q = cdd::nearer(cdd::unpack_lanes(cdd::load<u32>(payload)), _mm_loadu_ps(&w.value[3].x));
                cdd::shift(w, time, q);
                p = payload + 4;
            } else {
                VectorWindow &w = (kind == cdd::RECORD_COMPRESSED_POSITION ? c.position : c.scale)[bone];
                if (t < w.time[2])
                    return p;
                cdd::shift(w, time, cdd::dequantise(payload));
                p = payload + 6;
            }
            continue;
        }
        switch (word) {
        case cdd::RECORD_RAW_POSITION:
        case cdd::RECORD_RAW_SCALE: {
            VectorWindow &w = (word == cdd::RECORD_RAW_POSITION ? c.position : c.scale)[cdd::load<u32>(p + 2)];
            if (t < w.time[2])
                return p;
            Vector3 v;
            std::memcpy(&v, p + 10, 12);
            cdd::shift(w, cdd::load<f32>(p + 6), v);
            p += 22;
            break;
        }
        case cdd::RECORD_RAW_ROTATION: {
            RotationWindow &w = c.rotation[cdd::load<u32>(p + 2)];
            if (t < w.time[2])
                return p;
            const __m128 q =
                cdd::nearer(_mm_loadu_ps(reinterpret_cast<const f32 *>(p + 10)), _mm_loadu_ps(&w.value[3].x));
            cdd::shift(w, cdd::load<f32>(p + 6), q);
            p += 26;
            break;
        }
        case cdd::RECORD_CURVE: {
            CurveWindow &w = curves()[cdd::load<u32>(p + 2)];
            if (t < w.time[2])
                return p;
            cdd::shift(w, cdd::load<f32>(p + 6), cdd::load<f32>(p + 10));
            p += 14;
            break;
        }
        case cdd::RECORD_EVENT: {
            if (cdd::load<f32>(p + 6) > t)
                return p;
            m_event_count = m_event_count + 1 < MAX_EVENTS ? m_event_count + 1 : MAX_EVENTS;
            m_events[m_event_count - 1] = cdd::load<u32>(p + 2);
            p += 10;
            break;
        }
        case cdd::RECORD_END: m_ended = 1; return p;
        default: p += 2; break;
        }
    }
}

void ClipDecoder::copy(const ClipDecoder &other)
{
    if (&other == this)
        return;
    std::memcpy(static_cast<void *>(this), &other, block_size(other.m_bone_count, other.m_curve_count));
}

} // namespace ironfern
