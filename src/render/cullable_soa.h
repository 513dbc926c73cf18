// The structure-of-arrays store that the culling kernels read: per object its local box, its world pose, the world
// bounding sphere derived from both, a type word, an object id and a flags word, each in an array of its own so that
// four consecutive objects load into one float4. Index i of every array is the same object.
//
// The store is the allocator of its own arrays ("simd allocator", locked, at least 16-byte alignment), so every array
// starts 16-byte aligned and all 29 have the same size, the slot count, always a multiple of four: kernels run four
// slots at a time with aligned loads and no scalar tail. Slots [live count, slot count) are filler: zero, or the
// values of an object just removed with its radius and flags zeroed, so a filler slot is never taken for an object.
// Removal swaps the last live object into the hole: the order of objects is not stable.
//
// Derived values, recomputed whenever a slot's bounds or pose change: with h = (max - min) / 2 and c = (max + min) / 2,
// centre = c.x row0 + c.y row1 + c.z row2 + row3 and radius = |h.x row0 + h.y row1 + h.z row2| (xyz parts): the
// exact bounding sphere for a rotation-only pose, the scaled half-diagonal otherwise.
//
// One writer at a time (the renderer thread while it applies state, or the owner's update job); culling tasks may
// read concurrently while no writer runs. Only the allocator is locked. Indices past the live count are programmer
// errors: they fail an assert and the call does nothing (get answers a zero record).
#pragma once

#include "foundation/array.h"
#include "foundation/float4.h"
#include "foundation/locked_allocator.h"
#include "render/cullable_object.h"

namespace ironfern {

class CullableSoA : public LockedAllocator {
public:
    // What add takes before the type word: min xyz, max xyz, then the 16 pose elements row by row.
    static constexpr u32 VALUE_COUNT = 22;

    explicit CullableSoA(Allocator &backing);
    ~CullableSoA() override;

    // Appends one object; when every slot is live, all arrays first grow by four zeroed slots.
    void add(const f32 (&values)[VALUE_COUNT], u32 type_word, u32 id, u32 flags);
    void add_obb(const CullableObject &object);
    // Bounds with 1.0 as fourth components, the spare floats zero, the flags byte from the low byte of flags.
    CullableObject get(u32 index) const;
    // Appends slot index of this store to other, as add.
    void copy_to(u32 index, CullableSoA &other) const;
    // Moves the last live object into index; the caller re-points whatever referred to it (through ids()).
    void remove(u32 index);
    // xyz of min and max; the fourth components are ignored.
    void set_bounds(u32 index, const Vector4 &min, const Vector4 &max);
    // Inline: a scene graph's update writes one pose after another.
    void set_pose(u32 index, const Matrix4x4 &pose)
    {
        if (index >= m_live_count)
            return index_out_of_range(index);
        write_pose_and_sphere(index, pose.m);
    }
    // Four poses at once into slots first .. first + 3, with their spheres: the values four set_pose calls give,
    // bit for bit, written four slots at a time. first must be a multiple of four and the four slots live; otherwise
    // the poses go one by one through set_pose.
    void set_poses4(u32 first, const Matrix4x4 *const poses[4]);
    // Slot count n rounded up to a multiple of four, live count clamped to it; new slots and the slots from n to the
    // rounded count are zeroed.
    void resize(u32 n);
    // resize(n), then the live count is n: the caller fills the new slots through the array pointers.
    void set_count(u32 n);
    void clear() { m_live_count = 0; }
    // Every array freed: no object and no slot left.
    void release_memory();

    u32 live_count() const { return m_live_count; }
    u32 slot_count() const { return m_radius.size(); }

    // Element pointers for the kernels; valid until the next add, resize or set_count.
    f32 *min_x() { return m_min_x.data(); }
    f32 *min_y() { return m_min_y.data(); }
    f32 *min_z() { return m_min_z.data(); }
    f32 *max_x() { return m_max_x.data(); }
    f32 *max_y() { return m_max_y.data(); }
    f32 *max_z() { return m_max_z.data(); }
    // Pose element e (0-15, row by row: 4 r + c), the arrays m00 ... m33.
    f32 *pose(u32 e) { return (this->*POSE[e & 15]).data(); }
    f32 *center_x() { return m_center_x.data(); }
    f32 *center_y() { return m_center_y.data(); }
    f32 *center_z() { return m_center_z.data(); }
    f32 *radius() { return m_radius.data(); }
    u32 *type_word() { return m_type_word.data(); }
    u32 *ids() { return m_ids.data(); }
    u32 *flags() { return m_flags.data(); }

    const f32 *min_x() const { return m_min_x.data(); }
    const f32 *min_y() const { return m_min_y.data(); }
    const f32 *min_z() const { return m_min_z.data(); }
    const f32 *max_x() const { return m_max_x.data(); }
    const f32 *max_y() const { return m_max_y.data(); }
    const f32 *max_z() const { return m_max_z.data(); }
    const f32 *pose(u32 e) const { return (this->*POSE[e & 15]).data(); }
    const f32 *center_x() const { return m_center_x.data(); }
    const f32 *center_y() const { return m_center_y.data(); }
    const f32 *center_z() const { return m_center_z.data(); }
    const f32 *radius() const { return m_radius.data(); }
    const u32 *type_word() const { return m_type_word.data(); }
    const u32 *ids() const { return m_ids.data(); }
    const u32 *flags() const { return m_flags.data(); }

private:
    static constexpr u32 FLOAT_ARRAY_COUNT = 26;
    static constexpr u32 WORD_ARRAY_COUNT = 3;
    static Array<f32> CullableSoA::*const POSE[16];
    static Array<f32> CullableSoA::*const FLOAT_ARRAYS[FLOAT_ARRAY_COUNT];
    static Array<u32> CullableSoA::*const WORD_ARRAYS[WORD_ARRAY_COUNT];

    template <class F> void each_array(F &&f);
    // The new slot count; slots past the old count are zeroed.
    void set_slot_count(u32 n);
    void zero_slots(u32 first, u32 end);
    void index_out_of_range(u32 index) const;

    void write_pose(u32 index, const f32 *pose)
    {
        m_m00[index] = pose[0], m_m01[index] = pose[1], m_m02[index] = pose[2], m_m03[index] = pose[3];
        m_m10[index] = pose[4], m_m11[index] = pose[5], m_m12[index] = pose[6], m_m13[index] = pose[7];
        m_m20[index] = pose[8], m_m21[index] = pose[9], m_m22[index] = pose[10], m_m23[index] = pose[11];
        m_m30[index] = pose[12], m_m31[index] = pose[13], m_m32[index] = pose[14], m_m33[index] = pose[15];
    }

    // The pose of slot index, and centre and radius from its bounds and that pose.
    void write_pose_and_sphere(u32 index, const f32 *pose)
    {
        const f32 lo_x = m_min_x[index], lo_y = m_min_y[index], lo_z = m_min_z[index];
        const f32 hi_x = m_max_x[index], hi_y = m_max_y[index], hi_z = m_max_z[index];
        const float4 half = float4::splat(0.5f);
        const float4 c = (float4::set(hi_x, hi_y, hi_z, 0.0f) + float4::set(lo_x, lo_y, lo_z, 0.0f)) * half;
        const float4 h = (float4::set(hi_x, hi_y, hi_z, 0.0f) - float4::set(lo_x, lo_y, lo_z, 0.0f)) * half;
        const float4 row0 = float4::load_unaligned(pose), row1 = float4::load_unaligned(pose + 4);
        const float4 row2 = float4::load_unaligned(pose + 8), row3 = float4::load_unaligned(pose + 12);
        const float4 centre =
            float4::splat(c.lane(0)) * row0 + float4::splat(c.lane(1)) * row1 + float4::splat(c.lane(2)) * row2 + row3;
        const float4 axis =
            float4::splat(h.lane(0)) * row0 + float4::splat(h.lane(1)) * row1 + float4::splat(h.lane(2)) * row2;
        alignas(16) f32 out[4], squares[4];
        centre.store(out);
        (axis * axis).store(squares);
        // The pose goes out while the square root is under way.
        write_pose(index, pose);
        m_center_x[index] = out[0];
        m_center_y[index] = out[1];
        m_center_z[index] = out[2];
        m_radius[index] = sqrt(float4::splat(squares[0] + squares[1] + squares[2])).lane(0);
    }

    Array<f32> m_min_x, m_min_y, m_min_z;
    Array<f32> m_max_x, m_max_y, m_max_z;
    Array<f32> m_m00, m_m01, m_m02, m_m03;
    Array<f32> m_m10, m_m11, m_m12, m_m13;
    Array<f32> m_m20, m_m21, m_m22, m_m23;
    Array<f32> m_m30, m_m31, m_m32, m_m33;
    Array<f32> m_center_x, m_center_y, m_center_z;
    Array<f32> m_radius;
    Array<u32> m_type_word;
    Array<u32> m_ids;
    Array<u32> m_flags;
    u32 m_live_count = 0;
};

} // namespace ironfern
