/*
 * Decodes a clip in plain scalar code, as a yardstick for the engine's decoder. Each channel keeps
 * a window of its four latest keys: rewind fills the windows with the start values, seek reads key
 * records from the stream until the windows surround the requested time, and hermite interpolates
 * inside them. The stream position, windows and time persist between calls, so ascending times
 * only read on, while an earlier time starts again from the beginning. The object keeps a pointer
 * into the clip's bytes, which must outlive it. reference_blend is separate and mixes two sampled
 * poses.
 */
#include "support/scalar_clip_reference.h"

#include <cmath>
#include <cstring>

namespace bench_support {

namespace {

// Assembles little-endian values byte by byte, so p needs no alignment; records in the stream can
// start at any even offset.
std::uint16_t u16_at(const std::uint8_t *p)
{
    return std::uint16_t(p[0] | p[1] << 8);
}

std::uint32_t u32_at(const std::uint8_t *p)
{
    // Each byte is widened before its shift, so the top byte does not land in the sign bit of an
    // int.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

float f32_at(const std::uint8_t *p)
{
    const std::uint32_t bits = u32_at(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// q × 10/32767 − 10, the factor rounded to f32 first.
float dequantised(std::uint16_t q)
{
    // 0 gives -10, 32767 gives about 0 and 65535 about 10.
    const float factor = 10.0f / 32767.0f;
    return float(q) * factor - 10.0f;
}

// Reads 6 bytes when quantised and 12 when not; the caller advances its own pointer by the same
// amount.
void read_vector(const std::uint8_t *p, bool quantised, float *out)
{
    for (int c = 0; c < 3; ++c)
        out[c] = quantised ? dequantised(u16_at(p + 2 * c)) : f32_at(p + 4 * c);
}

// Three 10-bit numbers n × 3/2048 − 0.75 for the components after the dropped one, which is rebuilt as the
// non-negative square root of what the others leave.
void unpack_rotation(std::uint32_t packed, float *out)
{
    // The low two bits name the dropped component. With dropped = 2 the three numbers go to
    // components 3, 0 and 1.
    const std::uint32_t dropped = packed & 3;
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < 3; ++k) {
        // n = 0 gives -0.75, 512 gives 0 and 1023 about 0.7485.
        const float v = float((packed >> (2 + 10 * k)) & 0x3ff) * (3.0f / 2048.0f) - 0.75f;
        out[(dropped + 1 + k) & 3] = v;
        sum += v * v;
    }
    // Needs the three squares to sum to at most 1; if all three are 0, the dropped component is 1.
    out[dropped] = std::sqrt(1.0f - sum);
}

} // namespace

ScalarClipReference::ScalarClipReference(const std::uint8_t *clip)
    : m_bones(u32_at(clip + 4)), m_curves(u32_at(clip + 16)), m_length(f32_at(clip + 8))
{
    const std::uint32_t events = u32_at(clip + 20);
    // The key data follows a 32-byte header and 8 bytes for each event and each curve: 2 events
    // and 1 curve put it at byte 56.
    m_key_data = clip + 32 + 8 * (events + m_curves);
    m_positions.resize(m_bones);
    m_rotations.resize(m_bones);
    m_scales.resize(m_bones);
    m_curve_windows.resize(m_curves);
    rewind();
}

void ScalarClipReference::rewind()
{
    const std::uint8_t *bits = m_key_data + 2;
    // Three flag bits per bone, padded to whole 16-bit words: 6 bones need 18 bits, so 2 words or
    // 4 bytes.
    const std::uint8_t *p = bits + ((3 * m_bones + 15) / 16) * 2;
    auto flag = [bits](std::uint32_t k) { return (bits[k / 8] >> (k % 8)) & 1; };
    // All four keys get the start value at time 0. A channel without any keys therefore yields
    // that value exactly, and time[2] = 0 lets seek take in the first keys at once.
    auto fill = [](auto &w, const float *value, int n) {
        for (int k = 0; k < 4; ++k) {
            w.time[k] = 0.0f;
            for (int c = 0; c < n; ++c)
                w.value[k][c] = value[c];
        }
    };
    // Start values lie bone by bone as position, rotation, scale, with sizes that depend on the
    // flags, so they can only be found by walking from the first bone.
    for (std::uint32_t i = 0; i < m_bones; ++i) {
        float v[4];
        read_vector(p, flag(3 * i), v);
        p += flag(3 * i) ? 6 : 12;
        fill(m_positions[i], v, 3);
        if (flag(3 * i + 1)) {
            unpack_rotation(u32_at(p), v);
            p += 4;
        } else {
            for (int c = 0; c < 4; ++c)
                v[c] = f32_at(p + 4 * c);
            p += 16;
        }
        fill(m_rotations[i], v, 4);
        read_vector(p, flag(3 * i + 2), v);
        p += flag(3 * i + 2) ? 6 : 12;
        fill(m_scales[i], v, 3);
    }
    for (std::uint32_t j = 0; j < m_curves; ++j) {
        const float v = f32_at(p);
        p += 4;
        fill(m_curve_windows[j], &v, 1);
    }
    // The first key record follows directly after the last start value.
    m_stream = p;
    m_time = 0.0f;
}

// Drops the oldest key and appends the new one, which keeps the window's times in the order the
// keys arrive.
template <int N> void ScalarClipReference::shift(Window<N> &w, float time, const float *value)
{
    for (int k = 0; k < 3; ++k) {
        w.time[k] = w.time[k + 1];
        std::memcpy(w.value[k], w.value[k + 1], sizeof(w.value[k]));
    }
    w.time[3] = time;
    std::memcpy(w.value[3], value, sizeof(w.value[3]));
}

void ScalarClipReference::seek(float t)
{
    // Keys that have left a window cannot be recovered, so going back in time means replaying the
    // stream.
    if (t < m_time)
        rewind();
    m_time = t;
    // A key is taken in only once t has reached time[2] of its channel; otherwise the loop returns
    // without moving m_stream, and the next call meets the same key again. With keys at 0.1, 0.2
    // and 0.3 and t = 0.05, the first two are taken, the window becomes 0, 0, 0.1, 0.2, and the
    // third waits. This relies on the stream listing keys in the order they are needed, since one
    // waiting key holds back all that follow.
    for (;;) {
        const std::uint8_t *p = m_stream;
        const std::uint16_t word = u16_at(p);
        // If either of the top two bits is set, they alone are the kind and the other bits belong
        // to the bone and time; otherwise the whole word is the kind.
        const std::uint16_t kind = word & 0xC000 ? word & 0xC000 : word;
        if (kind == 0x8000 || kind == 0xC000 || kind == 0x4000) {
            // Packed header: 2 bits of kind, 10 of bone, 20 of time in milliseconds. The words
            // 0x8050 and 0x05DC give a position key for bone 5 at 1.5 s.
            const std::uint32_t header = std::uint32_t(word) << 16 | u16_at(p + 2);
            std::uint32_t bone = (header >> 20) & 0x3ff;
            const float time = float(header & 0xfffff) * 0.001f;
            const std::uint8_t *payload = p + 4;
            // 1023 marks a larger index, stored as an extra u32 on top of 1023: an extra value of
            // 2 means bone 1025.
            if (bone == 1023) {
                bone = 1023 + u32_at(p + 4);
                payload += 4;
            }
            float v[4];
            if (kind == 0xC000) {
                if (t < m_rotations[bone].time[2])
                    return;
                unpack_rotation(u32_at(payload), v);
                // q and -q are the same rotation, but hermite works on raw components, so the sign
                // is matched to the key in slot 2. This has to happen before shift, which moves
                // that key to slot 1.
                const float *k2 = m_rotations[bone].value[2];
                if (v[0] * k2[0] + v[1] * k2[1] + v[2] * k2[2] + v[3] * k2[3] < 0.0f)
                    for (float &c : v)
                        c = -c;
                shift(m_rotations[bone], time, v);
                m_stream = payload + 4;
            } else {
                Window<3> &w = kind == 0x8000 ? m_positions[bone] : m_scales[bone];
                if (t < w.time[2])
                    return;
                read_vector(payload, true, v);
                shift(w, time, v);
                m_stream = payload + 6;
            }
        } else if (kind == 4 || kind == 6) {
            // Uncompressed records hold the kind in 2 bytes, the index in 4, the time in 4 and
            // then the value from byte 10: 22 bytes for a vector, 26 for a rotation, 14 for a
            // curve.
            Window<3> &w = kind == 4 ? m_positions[u32_at(p + 2)] : m_scales[u32_at(p + 2)];
            if (t < w.time[2])
                return;
            float v[3];
            read_vector(p + 10, false, v);
            shift(w, f32_at(p + 6), v);
            m_stream = p + 22;
        } else if (kind == 5) {
            Window<4> &w = m_rotations[u32_at(p + 2)];
            if (t < w.time[2])
                return;
            float v[4];
            for (int c = 0; c < 4; ++c)
                v[c] = f32_at(p + 10 + 4 * c);
            const float *k2 = w.value[2];
            if (v[0] * k2[0] + v[1] * k2[1] + v[2] * k2[2] + v[3] * k2[3] < 0.0f)
                for (float &c : v)
                    c = -c;
            shift(w, f32_at(p + 6), v);
            m_stream = p + 26;
        } else if (kind == 7) {
            Window<1> &w = m_curve_windows[u32_at(p + 2)];
            if (t < w.time[2])
                return;
            const float v = f32_at(p + 10);
            shift(w, f32_at(p + 6), &v);
            m_stream = p + 14;
        } else if (kind == 2) {
            // Carries no value for any window; it is passed once t reaches its time and holds back
            // the stream until then.
            if (f32_at(p + 6) > t)
                return;
            m_stream = p + 10;
        } else if (kind == 3) {
            // Ends the stream: m_stream stays on this word, so later calls stop here too until a
            // rewind.
            return;
        } else {
            // Any other word is skipped on its own.
            m_stream = p + 2;
        }
    }
}

// The segment [t1, t2] with Catmull-Rom-like tangents from the neighbouring keys, or, once the channel's last key
// has come in, [t2, t3]; at or after t3 the last key exactly.
template <int N> void ScalarClipReference::hermite(const Window<N> &w, float x, float *out)
{
    const float *t = w.time;
    // Also catches untouched windows whose times are all 0, which would otherwise divide by zero
    // below.
    if (x >= t[3]) {
        for (int c = 0; c < N; ++c)
            out[c] = w.value[3][c];
        return;
    }
    // seek leaves t at or past time[2] only when no further key of this channel was read, so the
    // segment moves up to the last two keys.
    const bool last = x >= t[2];
    const int a = last ? 2 : 1;
    const float start = t[a], end = t[a + 1];
    // For the window 0, 0, 0.1, 0.2 and x = 0.05, s is 0.5 and the weights h00, h10, h01, h11 are
    // 0.5, 0.125, 0.5 and -0.125.
    const float s = (x - start) / (end - start);
    const float h00 = 2 * s * s * s - 3 * s * s + 1, h10 = s * s * s - 2 * s * s + s;
    const float h01 = 3 * s * s - 2 * s * s * s, h11 = s * s * s - s * s;
    for (int c = 0; c < N; ++c) {
        const float *y0 = w.value[0], *y1 = w.value[1], *y2 = w.value[2], *y3 = w.value[3];
        float m0, m1;
        if (last) {
            m0 = (y3[c] - y1[c]) / (t[3] - t[1]) * (t[3] - t[2]);
            // No key follows t3, so the end tangent is just the difference across the segment.
            m1 = y3[c] - y2[c];
        } else {
            // Slopes across the neighbouring keys are multiplied by the segment's length because s
            // runs from 0 to 1, not in seconds.
            m0 = (y2[c] - y0[c]) / (t[2] - t[0]) * (t[2] - t[1]);
            m1 = (y3[c] - y1[c]) / (t[3] - t[1]) * (t[2] - t[1]);
        }
        out[c] = h00 * w.value[a][c] + h10 * m0 + h01 * w.value[a + 1][c] + h11 * m1;
    }
}

ReferenceBone ScalarClipReference::bone(std::uint32_t i) const
{
    ReferenceBone b;
    hermite(m_positions[i], m_time, b.position);
    hermite(m_scales[i], m_time, b.scale);
    hermite(m_rotations[i], m_time, b.rotation);
    // Interpolated components are no longer of unit length. At or after the last key hermite has
    // copied that key exactly, and it is left untouched.
    if (m_time < m_rotations[i].time[3]) {
        float *q = b.rotation;
        const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        if (length > 0.0f) {
            for (int c = 0; c < 4; ++c)
                q[c] /= length;
        } else {
            // A zero length has no direction to keep, so the identity rotation stands in.
            q[0] = q[1] = q[2] = 0.0f;
            q[3] = 1.0f;
        }
    }
    return b;
}

void ScalarClipReference::sample(float t, ReferenceBone *out)
{
    // Must come first: bone reads the windows and m_time that seek leaves behind. out needs room
    // for every bone of the clip.
    seek(t);
    for (std::uint32_t i = 0; i < m_bones; ++i)
        out[i] = bone(i);
}

void reference_blend(const ReferenceBone *a, const ReferenceBone *b, float w, std::uint32_t bones, ReferenceBone *out)
{
    for (std::uint32_t i = 0; i < bones; ++i) {
        // Built in a local and stored at the end, so out may be the same array as a or b.
        ReferenceBone r;
        for (int c = 0; c < 3; ++c)
            r.position[c] = (1 - w) * a[i].position[c] + w * b[i].position[c];
        // Only the x scales are compared. When their signs differ, mixing would pass through zero,
        // so rotation and scale are taken whole from one side while the position is still mixed.
        if (a[i].scale[0] * b[i].scale[0] >= 0.0f) {
            const float *p = a[i].rotation, *q = b[i].rotation;
            // Flips a's rotation into b's hemisphere; without it, equal weights of q and -q would
            // cancel to zero.
            const float side = p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] * q[3] < 0.0f ? -1.0f : 1.0f;
            float sum = 0.0f;
            for (int c = 0; c < 4; ++c) {
                r.rotation[c] = (1 - w) * side * p[c] + w * q[c];
                sum += r.rotation[c] * r.rotation[c];
            }
            const float length = std::sqrt(sum);
            for (int c = 0; c < 4; ++c)
                r.rotation[c] = length > 0.0f ? r.rotation[c] / length : c == 3 ? 1.0f : 0.0f;
            for (int c = 0; c < 3; ++c)
                r.scale[c] = (1 - w) * a[i].scale[c] + w * b[i].scale[c];
        } else {
            // The heavier side wins, and at exactly w = 0.5 it is a.
            const ReferenceBone &whole = w > 0.5f ? b[i] : a[i];
            std::memcpy(r.rotation, whole.rotation, sizeof r.rotation);
            std::memcpy(r.scale, whole.scale, sizeof r.scale);
        }
        out[i] = r;
    }
}

} // namespace bench_support
