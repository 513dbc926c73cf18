// Sampled bone poses and the clip curve values that travel with them.
#pragma once

#include "animation/pose_view.h"
#include "foundation/array.h"

namespace ironfern {

class Allocator;

// The 64-bit key of one scalar component of an animated property (object and property are IdString32 values).
u64 curve_key(u32 object_id, u32 property_id, u32 component);

// n f32 values followed by n u64 keys in one byte array of 12 × n bytes; keys ascending as unsigned numbers and
// value j belonging to key j.
class CurveValueTable {
public:
    explicit CurveValueTable(Allocator &allocator);
    // n entries with the given keys in their order; values zero.
    CurveValueTable(Allocator &allocator, u32 n, const u64 *keys);

    u32 count() const { return m_bytes.size() / 12; }
    f32 value(u32 i) const;
    void set_value(u32 i, f32 value);
    u64 key(u32 i) const;

    struct Found {
        bool found;
        f32 value;
    };
    Found find(u64 key) const;
    // The n components of (object, property); the first missing component empties out and answers false.
    bool find_components(u32 object_id, u32 property_id, u32 n, Array<f32> &out) const;
    // Grows to n entries (n not below the count): keys move behind the values, new values and keys are zero.
    void resize(u32 n);

    Array<u8> &bytes() { return m_bytes; }
    const Array<u8> &bytes() const { return m_bytes; }

private:
    Array<u8> m_bytes;
};

// One pose: bone-local rotations, positions and scales, and curve values. Bone 0 of a sampled pose holds the
// root-motion delta since the previous sample, not the root's local pose.
class AnimationPose {
public:
    // bones at identity; the curve table takes the n keys in order (n may be 0 with keys null).
    AnimationPose(Allocator &allocator, u32 bones, u32 curves, const u64 *curve_keys);
    ~AnimationPose();
    AnimationPose(const AnimationPose &) = delete;
    AnimationPose &operator=(const AnimationPose &) = delete;

    // Becomes a copy of other, growing the arrays when other has more bones than the capacity.
    void copy(const AnimationPose &other);
    PoseView view();

    u32 bone_count() const { return m_bone_count; }
    u32 capacity() const { return m_capacity; }
    Quaternion *rotations() { return m_rotations; }
    Vector3 *positions() { return m_positions; }
    Vector3 *scales() { return m_scales; }
    const Quaternion *rotations() const { return m_rotations; }
    const Vector3 *positions() const { return m_positions; }
    const Vector3 *scales() const { return m_scales; }
    CurveValueTable &curves() { return m_curves; }
    const CurveValueTable &curves() const { return m_curves; }
    Allocator &allocator() const { return *m_allocator; }

private:
    Allocator *m_allocator;
    u32 m_bone_count = 0;
    u32 m_capacity = 0;
    Quaternion *m_rotations = nullptr;
    Vector3 *m_positions = nullptr;
    Vector3 *m_scales = nullptr;
    CurveValueTable m_curves;
};

} // namespace ironfern
