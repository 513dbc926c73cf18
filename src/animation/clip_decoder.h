// Decoding of a clip's key stream. A clip's keys are stored in one stream ordered by the time each key is first
// needed, so a decoder makes one forward pass and holds four keys per channel (a KeyWindow); rewinding is a reset
// and a new pass. The decoder trusts the key data: clips are checked once where they enter the system.
// A decoder is one flat block (header, the position, rotation and scale windows of every bone as three arrays, curve
// windows) written by one thread at a time.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class Allocator;

// Four consecutive keys 0..3 of one channel (times non-decreasing): their f32 times together, then their values.
// The times load as one vector and a channel's values as one row a key.
template <class T> struct KeyWindow {
    f32 time[4];
    T value[4];
};

using VectorWindow = KeyWindow<Vector3>;
using RotationWindow = KeyWindow<Quaternion>;
using CurveWindow = KeyWindow<f32>;

static_assert(sizeof(VectorWindow) == 64 && sizeof(RotationWindow) == 80 && sizeof(CurveWindow) == 32);

// Hermite samples of a window at time x; rotations are normalised ((0, 0, 0, 1) for a zero or NaN length).
f32 sample_window(const CurveWindow &w, f32 x);
Vector3 sample_window(const VectorWindow &w, f32 x);
Quaternion sample_window(const RotationWindow &w, f32 x);

class ClipDecoder {
public:
    static constexpr u32 MAX_EVENTS = 16;

    // The block size for the counts: header and windows, rounded up to 16 bytes, and 16 bytes more, which a key's
    // value read as four lanes may reach into past the last window.
    static u64 block_size(u32 bones, u32 curves);
    // Allocates (64-byte aligned) and initialises; the caller resets it before use. destroy frees it.
    static ClipDecoder *create(Allocator &allocator, u32 bones, u32 curves);
    static void destroy(Allocator &allocator, ClipDecoder *decoder);

    void init(u32 bones, u32 curves);
    // Rewinds to time 0 from the initial-value block; answers the first record of the key stream. Events stay.
    const u8 *reset(const u8 *key_data);
    // Consumes the records due by time t from `stream`; answers the first record not consumed.
    const u8 *advance(const u8 *stream, f32 t);

    Vector3 position(u32 bone) const { return sample_window(position_windows()[bone], m_time); }
    Quaternion rotation(u32 bone) const { return sample_window(rotation_windows()[bone], m_time); }
    Vector3 scale(u32 bone) const { return sample_window(scale_windows()[bone], m_time); }
    f32 curve(u32 index) const { return sample_window(curves()[index], m_time); }
    // Bones 0 to n - 1 at once, each as rotation(i), position(i) and scale(i) give it.
    void sample_bones(u32 n, Quaternion *rotations, Vector3 *positions, Vector3 *scales) const;

    // Becomes an exact copy of another decoder of the same clip.
    void copy(const ClipDecoder &other);

    f32 time() const { return m_time; }
    bool ended() const { return m_ended != 0; }
    u32 bone_count() const { return m_bone_count; }
    u32 curve_count() const { return m_curve_count; }
    u32 event_count() const { return m_event_count; }
    const u32 *events() const { return m_events; }
    void set_event_count(u32 n) { m_event_count = n; }

    // One array of windows per channel, each in bone order: the key stream brings a channel's keys for all bones
    // together, so its pass over them, like sampling's, reads the block in order.
    VectorWindow *position_windows()
    {
        return reinterpret_cast<VectorWindow *>(reinterpret_cast<u8 *>(this) + HEADER_SIZE);
    }
    const VectorWindow *position_windows() const
    {
        return reinterpret_cast<const VectorWindow *>(reinterpret_cast<const u8 *>(this) + HEADER_SIZE);
    }
    RotationWindow *rotation_windows() { return reinterpret_cast<RotationWindow *>(position_windows() + m_bone_count); }
    const RotationWindow *rotation_windows() const
    {
        return reinterpret_cast<const RotationWindow *>(position_windows() + m_bone_count);
    }
    VectorWindow *scale_windows() { return reinterpret_cast<VectorWindow *>(rotation_windows() + m_bone_count); }
    const VectorWindow *scale_windows() const
    {
        return reinterpret_cast<const VectorWindow *>(rotation_windows() + m_bone_count);
    }
    CurveWindow *curves() { return reinterpret_cast<CurveWindow *>(scale_windows() + m_bone_count); }
    const CurveWindow *curves() const { return reinterpret_cast<const CurveWindow *>(scale_windows() + m_bone_count); }

private:
    f32 m_time;
    u8 m_ended;
    u32 m_bone_count;
    u32 m_curve_count;
    u32 m_event_count;
    u32 m_events[MAX_EVENTS];

public:
    static constexpr u32 HEADER_SIZE = 128; // the fields above, padded to 64 bytes: position windows fill whole lines
};

static_assert(sizeof(ClipDecoder) <= ClipDecoder::HEADER_SIZE);

} // namespace ironfern
