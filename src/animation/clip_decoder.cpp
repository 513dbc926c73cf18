#include "animation/clip_decoder.h"

#include "foundation/allocator.h"

#include <cmath>
#include <cstring>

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

Vector3 dequantise(const u8 *p)
{
    const f32 f = quantised_factor();
    return {f32(load<u16>(p)) * f - 10.0f, f32(load<u16>(p + 2)) * f - 10.0f, f32(load<u16>(p + 4)) * f - 10.0f};
}

Quaternion unpack(u32 packed)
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
    w.k[0] = w.k[1];
    w.k[1] = w.k[2];
    w.k[2] = w.k[3];
    w.k[3] = {time, value};
}

// Component-wise Hermite over N f32 components.
template <u32 N> void hermite(const f32 (&t)[4], const f32 *const (&y)[4], f32 x, f32 *out)
{
    if (x >= t[3]) {
        for (u32 c = 0; c < N; ++c)
            out[c] = y[3][c];
        return;
    }
    f32 start, end;
    f32 m0[N], m1[N];
    const f32 *ys;
    const f32 *ye;
    if (x >= t[2]) {
        start = t[2], end = t[3], ys = y[2], ye = y[3];
        for (u32 c = 0; c < N; ++c) {
            m0[c] = (y[3][c] - y[1][c]) / (t[3] - t[1]) * (t[3] - t[2]);
            m1[c] = y[3][c] - y[2][c];
        }
    } else {
        start = t[1], end = t[2], ys = y[1], ye = y[2];
        for (u32 c = 0; c < N; ++c) {
            m0[c] = (y[2][c] - y[0][c]) / (t[2] - t[0]) * (t[2] - t[1]);
            m1[c] = (y[3][c] - y[1][c]) / (t[3] - t[1]) * (t[2] - t[1]);
        }
    }
    const f32 s = (x - start) / (end - start);
    const f32 s2 = s * s, s3 = s2 * s;
    const f32 h00 = 2.0f * s3 - 3.0f * s2 + 1.0f;
    const f32 h10 = s3 - 2.0f * s2 + s;
    const f32 h01 = 3.0f * s2 - 2.0f * s3;
    const f32 h11 = s3 - s2;
    for (u32 c = 0; c < N; ++c)
        out[c] = h00 * ys[c] + h10 * m0[c] + h01 * ye[c] + h11 * m1[c];
}

template <u32 N, class T> T sample(const KeyWindow<T> &w, f32 x)
{
    const f32 t[4] = {w.k[0].time, w.k[1].time, w.k[2].time, w.k[3].time};
    const f32 *const y[4] = {reinterpret_cast<const f32 *>(&w.k[0].value),
                             reinterpret_cast<const f32 *>(&w.k[1].value),
                             reinterpret_cast<const f32 *>(&w.k[2].value),
                             reinterpret_cast<const f32 *>(&w.k[3].value)};
    T out;
    hermite<N>(t, y, x, reinterpret_cast<f32 *>(&out));
    return out;
}

} // namespace clip_decoder_detail

namespace cdd = clip_decoder_detail;

f32 sample_window(const CurveWindow &w, f32 x) { return cdd::sample<1>(w, x); }

Vector3 sample_window(const VectorWindow &w, f32 x) { return cdd::sample<3>(w, x); }

Quaternion sample_window(const RotationWindow &w, f32 x)
{
    if (x >= w.k[3].time)
        return w.k[3].value;
    Quaternion q = cdd::sample<4>(w, x);
    const f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!(length != 0.0f) || std::isnan(length))
        return Quaternion::identity();
    return {q.x / length, q.y / length, q.z / length, q.w / length};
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
        const u16 kind = (word & 0xC000) ? u16(word & 0xC000) : word;
        switch (kind) {
        case cdd::RECORD_COMPRESSED_POSITION:
        case cdd::RECORD_COMPRESSED_ROTATION:
        case cdd::RECORD_COMPRESSED_SCALE: {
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
            break;
        }
        case cdd::RECORD_RAW_POSITION:
        case cdd::RECORD_RAW_SCALE: {
            VectorWindow &w = kind == cdd::RECORD_RAW_POSITION ? b[cdd::load<u32>(p + 2)].position : b[cdd::load<u32>(p + 2)].scale;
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
