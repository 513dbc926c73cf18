#include "animation/clip_decoder.h"

#include "foundation/allocator.h"

#include <cmath>
#include <cstring>
#include <xmmintrin.h>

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

[[gnu::always_inline]] inline Quaternion unpack(u32 packed)
{
    f32 c[4];
    const u32 m = packed & 3;
    const f32 a = f32((packed >> 2) & 0x3ff) * (3.0f / 2048.0f) - 0.75f;
    const f32 b = f32((packed >> 12) & 0x3ff) * (3.0f / 2048.0f) - 0.75f;
    const f32 d = f32((packed >> 22) & 0x3ff) * (3.0f / 2048.0f) - 0.75f;
    c[(m + 1) & 3] = a;
    c[(m + 2) & 3] = b;
    c[(m + 3) & 3] = d;
    c[m] = std::sqrt(1.0f - a * a - b * b - d * d);
    return {c[0], c[1], c[2], c[3]};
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
    for (auto &k : w.k)
        k = {0.0f, value};
}

template <class T> void shift(KeyWindow<T> &w, f32 time, const T &value)
{
    // One move of the three kept keys: the compiler makes it a few wide loads and stores.
    std::memmove(static_cast<void *>(&w.k[0]), &w.k[1], 3 * sizeof(w.k[0]));
    w.k[3] = {time, value};
}

// The Hermite segment of a window at time x < t3 over four f32 lanes, the values of key i in y[i]. A lane's
// arithmetic is the scalar formula's, operation for operation, so a lane gives the scalar result bit for bit; the
// divisions, most of the cost, are shared by the components of a value.
inline __m128 hermite_lanes(const f32 (&t)[4], const __m128 (&y)[4], f32 x)
{
    f32 start, end;
    __m128 ys, ye, m0, m1;
    if (x >= t[2]) {
        start = t[2], end = t[3], ys = y[2], ye = y[3];
        m0 = _mm_mul_ps(_mm_div_ps(_mm_sub_ps(y[3], y[1]), _mm_set1_ps(t[3] - t[1])), _mm_set1_ps(t[3] - t[2]));
        m1 = _mm_sub_ps(y[3], y[2]);
    } else {
        start = t[1], end = t[2], ys = y[1], ye = y[2];
        m0 = _mm_mul_ps(_mm_div_ps(_mm_sub_ps(y[2], y[0]), _mm_set1_ps(t[2] - t[0])), _mm_set1_ps(t[2] - t[1]));
        m1 = _mm_mul_ps(_mm_div_ps(_mm_sub_ps(y[3], y[1]), _mm_set1_ps(t[3] - t[1])), _mm_set1_ps(t[2] - t[1]));
    }
    const f32 s = (x - start) / (end - start);
    const f32 s2 = s * s, s3 = s2 * s;
    const f32 h00 = 2.0f * s3 - 3.0f * s2 + 1.0f;
    const f32 h10 = s3 - 2.0f * s2 + s;
    const f32 h01 = 3.0f * s2 - 2.0f * s3;
    const f32 h11 = s3 - s2;
    __m128 out = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(h00), ys), _mm_mul_ps(_mm_set1_ps(h10), m0));
    out = _mm_add_ps(out, _mm_mul_ps(_mm_set1_ps(h01), ye));
    return _mm_add_ps(out, _mm_mul_ps(_mm_set1_ps(h11), m1));
}

// A Vector3 key is 16 bytes {time, x, y, z}: loaded whole, the value sits in lanes 1 to 3 (lane 0 computes a
// number nobody reads).
inline Vector3 sample_vector(const VectorWindow &w, f32 x)
{
    if (x >= w.k[3].time)
        return w.k[3].value;
    const f32 t[4] = {w.k[0].time, w.k[1].time, w.k[2].time, w.k[3].time};
    const __m128 y[4] = {_mm_loadu_ps(&w.k[0].time), _mm_loadu_ps(&w.k[1].time), _mm_loadu_ps(&w.k[2].time),
                         _mm_loadu_ps(&w.k[3].time)};
    alignas(16) f32 lanes[4];
    _mm_store_ps(lanes, hermite_lanes(t, y, x));
    return {lanes[1], lanes[2], lanes[3]};
}

inline Quaternion sample_rotation(const RotationWindow &w, f32 x)
{
    if (x >= w.k[3].time)
        return w.k[3].value;
    const f32 t[4] = {w.k[0].time, w.k[1].time, w.k[2].time, w.k[3].time};
    const __m128 y[4] = {_mm_loadu_ps(&w.k[0].value.x), _mm_loadu_ps(&w.k[1].value.x), _mm_loadu_ps(&w.k[2].value.x),
                         _mm_loadu_ps(&w.k[3].value.x)};
    const __m128 q = hermite_lanes(t, y, x);
    alignas(16) f32 c[4];
    _mm_store_ps(c, q);
    const f32 length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2] + c[3] * c[3]);
    if (!(length != 0.0f) || std::isnan(length))
        return Quaternion::identity();
    _mm_store_ps(c, _mm_div_ps(q, _mm_set1_ps(length)));
    return {c[0], c[1], c[2], c[3]};
}

inline f32 sample_curve(const CurveWindow &w, f32 x)
{
    if (x >= w.k[3].time)
        return w.k[3].value;
    const f32 t[4] = {w.k[0].time, w.k[1].time, w.k[2].time, w.k[3].time};
    const __m128 y[4] = {_mm_set_ss(w.k[0].value), _mm_set_ss(w.k[1].value), _mm_set_ss(w.k[2].value),
                         _mm_set_ss(w.k[3].value)};
    return _mm_cvtss_f32(hermite_lanes(t, y, x));
}

} // namespace clip_decoder_detail

namespace cdd = clip_decoder_detail;

f32 sample_window(const CurveWindow &w, f32 x) { return cdd::sample_curve(w, x); }

Vector3 sample_window(const VectorWindow &w, f32 x) { return cdd::sample_vector(w, x); }

Quaternion sample_window(const RotationWindow &w, f32 x) { return cdd::sample_rotation(w, x); }

void ClipDecoder::sample_bones(u32 n, Quaternion *rotations, Vector3 *positions, Vector3 *scales) const
{
    const BoneWindows *b = bones();
    for (u32 i = 0; i < n; ++i) {
        rotations[i] = cdd::sample_rotation(b[i].rotation, m_time);
        positions[i] = cdd::sample_vector(b[i].position, m_time);
        scales[i] = cdd::sample_vector(b[i].scale, m_time);
    }
}

u64 ClipDecoder::block_size(u32 bones, u32 curves)
{
    const u64 size = HEADER_SIZE + u64(bones) * sizeof(BoneWindows) + u64(curves) * sizeof(CurveWindow);
    return (size + 15) & ~u64(15);
}

ClipDecoder *ClipDecoder::create(Allocator &allocator, u32 bones, u32 curves)
{
    const u64 size = block_size(bones, curves);
    MemoryBlock block = allocator.allocate(size, 16);
    if (!block.pointer)
        allocation_failed(allocator, size, 16);
    ClipDecoder *decoder = static_cast<ClipDecoder *>(block.pointer);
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
    BoneWindows *b = bones();
    for (u32 i = 0; i < m_bone_count; ++i) {
        cdd::fill(b[i].position, cdd::read_vector(p, bit(3ull * i)));
        Quaternion q;
        if (bit(3ull * i + 1)) {
            q = cdd::unpack(cdd::load<u32>(p));
            p += 4;
        } else {
            std::memcpy(&q, p, 16);
            p += 16;
        }
        cdd::fill(b[i].rotation, q);
        cdd::fill(b[i].scale, cdd::read_vector(p, bit(3ull * i + 2)));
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
    BoneWindows *b = bones();
    for (;;) {
        const u16 word = cdd::load<u16>(p);
        // Compressed keys are nearly every record: tested first, ahead of the switch over the rare kinds.
        if (word & 0xC000) {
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
                RotationWindow &w = b[bone].rotation;
                if (t < w.k[2].time)
                    return p;
                Quaternion q = cdd::unpack(cdd::load<u32>(payload));
                cdd::shift(w, time, q);
                const Quaternion &prev = w.k[2].value;
                if (q.x * prev.x + q.y * prev.y + q.z * prev.z + q.w * prev.w < 0.0f)
                    w.k[3].value = {-q.x, -q.y, -q.z, -q.w};
                p = payload + 4;
            } else {
                VectorWindow &w = kind == cdd::RECORD_COMPRESSED_POSITION ? b[bone].position : b[bone].scale;
                if (t < w.k[2].time)
                    return p;
                cdd::shift(w, time, cdd::dequantise(payload));
                p = payload + 6;
            }
            continue;
        }
        switch (word) {
        case cdd::RECORD_RAW_POSITION:
        case cdd::RECORD_RAW_SCALE: {
            BoneWindows &bone = b[cdd::load<u32>(p + 2)];
            VectorWindow &w = word == cdd::RECORD_RAW_POSITION ? bone.position : bone.scale;
            if (t < w.k[2].time)
                return p;
            Vector3 v;
            std::memcpy(&v, p + 10, 12);
            cdd::shift(w, cdd::load<f32>(p + 6), v);
            p += 22;
            break;
        }
        case cdd::RECORD_RAW_ROTATION: {
            RotationWindow &w = b[cdd::load<u32>(p + 2)].rotation;
            if (t < w.k[2].time)
                return p;
            Quaternion q;
            std::memcpy(&q, p + 10, 16);
            cdd::shift(w, cdd::load<f32>(p + 6), q);
            const Quaternion &prev = w.k[2].value;
            if (q.x * prev.x + q.y * prev.y + q.z * prev.z + q.w * prev.w < 0.0f)
                w.k[3].value = {-q.x, -q.y, -q.z, -q.w};
            p += 26;
            break;
        }
        case cdd::RECORD_CURVE: {
            CurveWindow &w = curves()[cdd::load<u32>(p + 2)];
            if (t < w.k[2].time)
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
