/*
 * Stores cullable objects as parallel arrays, one value per array and slot, so that four
 * neighbouring slots load as one vector. Live objects fill the slots from 0 up to the live count,
 * and the slot count stays a multiple of four. Resizing, zeroing and swapping go through
 * each_array, which keeps all arrays the same length and a slot's values together. A bounding
 * sphere is derived from bounds and pose, so a change to either recomputes it.
 */
#include "render/cullable_soa.h"

#include "foundation/assert.h"

#include <cstring>

namespace ironfern {

// Element e of a matrix is row e / 4, column e % 4, so POSE[13] is m_m31, the y translation. The
// loops that gather or scatter a pose depend on this order matching Matrix4x4::m.
Array<f32> CullableSoA::*const CullableSoA::POSE[16] = {
    &CullableSoA::m_m00, &CullableSoA::m_m01, &CullableSoA::m_m02, &CullableSoA::m_m03,
    &CullableSoA::m_m10, &CullableSoA::m_m11, &CullableSoA::m_m12, &CullableSoA::m_m13,
    &CullableSoA::m_m20, &CullableSoA::m_m21, &CullableSoA::m_m22, &CullableSoA::m_m23,
    &CullableSoA::m_m30, &CullableSoA::m_m31, &CullableSoA::m_m32, &CullableSoA::m_m33,
};

// An array missing from this list would not grow with the others or follow its object in a swap,
// and slot writes would run past its end.
Array<f32> CullableSoA::*const CullableSoA::FLOAT_ARRAYS[FLOAT_ARRAY_COUNT] = {
    &CullableSoA::m_min_x,    &CullableSoA::m_min_y,  &CullableSoA::m_min_z,    &CullableSoA::m_max_x,
    &CullableSoA::m_max_y,    &CullableSoA::m_max_z,  &CullableSoA::m_m00,      &CullableSoA::m_m01,
    &CullableSoA::m_m02,      &CullableSoA::m_m03,    &CullableSoA::m_m10,      &CullableSoA::m_m11,
    &CullableSoA::m_m12,      &CullableSoA::m_m13,    &CullableSoA::m_m20,      &CullableSoA::m_m21,
    &CullableSoA::m_m22,      &CullableSoA::m_m23,    &CullableSoA::m_m30,      &CullableSoA::m_m31,
    &CullableSoA::m_m32,      &CullableSoA::m_m33,    &CullableSoA::m_center_x, &CullableSoA::m_center_y,
    &CullableSoA::m_center_z, &CullableSoA::m_radius,
};

// These hold u32 and so need a list of their own, under the same rule as the float arrays.
Array<u32> CullableSoA::*const CullableSoA::WORD_ARRAYS[WORD_ARRAY_COUNT] = {
    &CullableSoA::m_type_word,
    &CullableSoA::m_ids,
    &CullableSoA::m_flags,
};

// Every array allocates from this object itself, which works because the allocator base is
// constructed before the members.
CullableSoA::CullableSoA(Allocator &backing)
    : LockedAllocator("simd allocator", backing, 16, 1), m_min_x(*this), m_min_y(*this), m_min_z(*this), m_max_x(*this),
      m_max_y(*this), m_max_z(*this), m_m00(*this), m_m01(*this), m_m02(*this), m_m03(*this), m_m10(*this),
      m_m11(*this), m_m12(*this), m_m13(*this), m_m20(*this), m_m21(*this), m_m22(*this), m_m23(*this), m_m30(*this),
      m_m31(*this), m_m32(*this), m_m33(*this), m_center_x(*this), m_center_y(*this), m_center_z(*this),
      m_radius(*this), m_type_word(*this), m_ids(*this), m_flags(*this)
{}

// The arrays go back to this allocator before its base is destroyed: members die first.
CullableSoA::~CullableSoA() = default;

// The callable is invoked with both Array<f32> and Array<u32>, so it must accept either, as the
// lambdas with auto parameters do.
template <class F> void CullableSoA::each_array(F &&f)
{
    for (Array<f32> CullableSoA::*a : FLOAT_ARRAYS)
        f(this->*a);
    for (Array<u32> CullableSoA::*a : WORD_ARRAYS)
        f(this->*a);
}

void CullableSoA::release_memory()
{
    each_array([](auto &a) { a.set_capacity(0); });
    // A count left above zero would let the range checks admit slots whose memory is gone.
    m_live_count = 0;
}

// Leaves the live count alone, so a caller that shrinks the arrays has to lower it. The old count
// is read before the resize to know which slots are new and need zeroing.
void CullableSoA::set_slot_count(u32 n)
{
    const u32 old = slot_count();
    each_array([n](auto &a) { a.resize(n); });
    if (n > old)
        zero_slots(old, n);
}

void CullableSoA::zero_slots(u32 first, u32 end)
{
    // With first past end the unsigned difference would wrap into a huge length.
    if (first >= end)
        return;
    each_array([first, end](auto &a) { std::memset(a.data() + first, 0, u64(end - first) * sizeof(a[0])); });
}

// The values are min xyz, max xyz and then the sixteen pose elements, which is why the pose starts
// at index 6.
void CullableSoA::add(const f32 (&values)[VALUE_COUNT], u32 type_word, u32 id, u32 flags)
{
    // Growth by four keeps the slot count a multiple of four: the first add makes 4 slots, the
    // fifth makes 8.
    if (m_live_count == slot_count())
        set_slot_count(slot_count() + 4);
    const u32 i = m_live_count;
    m_min_x[i] = values[0], m_min_y[i] = values[1], m_min_z[i] = values[2];
    m_max_x[i] = values[3], m_max_y[i] = values[4], m_max_z[i] = values[5];
    m_type_word[i] = type_word;
    m_ids[i] = id;
    m_flags[i] = flags;
    // Comes after the bounds are stored, because the call receives only the slot and the pose
    // while the sphere also depends on the bounds.
    write_pose_and_sphere(i, values + 6);
    m_live_count = i + 1;
}

// The spare floats and the fourth components of the bounds have no array and are dropped here; get
// returns them as 0 and 1.
void CullableSoA::add_obb(const CullableObject &object)
{
    f32 values[VALUE_COUNT] = {object.min.x, object.min.y, object.min.z, object.max.x, object.max.y, object.max.z};
    std::memcpy(values + 6, object.pose.m, sizeof object.pose.m);
    add(values, object.type_word, object.id, object.flags);
}

// A slot past the live count gives an all-zero record, whose id of 0 can also be a real one, so
// callers should check the index beforehand.
CullableObject CullableSoA::get(u32 index) const
{
    CullableObject o{};
    IRONFERN_ASSERT(index < m_live_count, "CullableSoA", "get of a slot past the live count");
    if (index >= m_live_count)
        return o;
    for (u32 e = 0; e < 16; ++e)
        o.pose.m[e] = (this->*POSE[e])[index];
    o.min = {m_min_x[index], m_min_y[index], m_min_z[index], 1.0f};
    o.max = {m_max_x[index], m_max_y[index], m_max_z[index], 1.0f};
    o.type_word = m_type_word[index];
    o.id = m_ids[index];
    o.flags = u8(m_flags[index] & 0xff);
    return o;
}

void CullableSoA::copy_to(u32 index, CullableSoA &other) const
{
    IRONFERN_ASSERT(index < m_live_count, "CullableSoA", "copy of a slot past the live count");
    if (index >= m_live_count)
        return;
    // Gathered first: other may be this store, whose arrays the add can move.
    f32 values[VALUE_COUNT] = {m_min_x[index], m_min_y[index], m_min_z[index],
                               m_max_x[index], m_max_y[index], m_max_z[index]};
    for (u32 e = 0; e < 16; ++e)
        values[6 + e] = (this->*POSE[e])[index];
    // The three words are passed by value, so they too are read before the add can move the
    // arrays. Unlike get, this carries the whole flags word across, not just its low byte.
    other.add(values, m_type_word[index], m_ids[index], m_flags[index]);
}

// Slots are not stable: with 6 live objects, removing slot 1 puts the object of slot 5 there and
// leaves 5 live. Whoever keeps slot numbers must correct the one of the moved object, as
// CullableObjects::remove_active does.
void CullableSoA::remove(u32 index)
{
    IRONFERN_ASSERT(index < m_live_count, "CullableSoA", "remove of a slot past the live count");
    if (index >= m_live_count)
        return;
    const u32 last = m_live_count - 1;
    if (index != last)
        each_array([index, last](auto &a) {
            const auto t = a[index];
            a[index] = a[last];
            a[last] = t;
        });
    // The vacated slot keeps the removed object's values for whoever looks, but with radius and flags zero no kernel
    // that reads the last group of four can take it for a live object.
    m_radius[last] = 0.0f;
    m_flags[last] = 0;
    m_live_count = last;
}

void CullableSoA::set_bounds(u32 index, const Vector4 &min, const Vector4 &max)
{
    IRONFERN_ASSERT(index < m_live_count, "CullableSoA", "bounds of a slot past the live count");
    if (index >= m_live_count)
        return;
    m_min_x[index] = min.x, m_min_y[index] = min.y, m_min_z[index] = min.z;
    m_max_x[index] = max.x, m_max_y[index] = max.y, m_max_z[index] = max.z;
    // The stored pose is gathered again because the sphere has to be rebuilt from the new bounds
    // under the unchanged pose.
    f32 pose[16];
    for (u32 e = 0; e < 16; ++e)
        pose[e] = (this->*POSE[e])[index];
    write_pose_and_sphere(index, pose);
}

void CullableSoA::set_poses4(u32 first, const Matrix4x4 *const poses[4])
{
    // The vector path needs a group that starts at a multiple of four and is live throughout.
    // Testing first against the live count before subtracting keeps the difference from wrapping.
    // Other groups are written slot by slot.
    if ((first & 3) != 0 || first >= m_live_count || m_live_count - first < 4) {
        for (u32 k = 0; k < 4; ++k)
            set_pose(first + k, *poses[k]);
        return;
    }
    // Lane k is slot first + k. Every sum runs in the order write_pose_and_sphere gives it, so the spheres match.
    const f32 *const p0 = poses[0]->m, *const p1 = poses[1]->m, *const p2 = poses[2]->m, *const p3 = poses[3]->m;
    float4 m[16];
    // Turns four matrices into sixteen vectors: m[e] holds element e of all four poses, the same
    // layout as the arrays, so it is stored without shuffling.
    for (u32 e = 0; e < 16; ++e) {
        m[e] = float4::set(p0[e], p1[e], p2[e], p3[e]);
        m[e].store((this->*POSE[e]).data() + first);
    }
    const float4 half = float4::splat(0.5f);
    const float4 lo_x = float4::load(m_min_x.data() + first), lo_y = float4::load(m_min_y.data() + first);
    const float4 lo_z = float4::load(m_min_z.data() + first), hi_x = float4::load(m_max_x.data() + first);
    const float4 hi_y = float4::load(m_max_y.data() + first), hi_z = float4::load(m_max_z.data() + first);
    // The box centre is transformed as a point, with the translation row added; the half extents
    // below are transformed as a direction, without it.
    const float4 cx = (hi_x + lo_x) * half, cy = (hi_y + lo_y) * half, cz = (hi_z + lo_z) * half;
    const float4 hx = (hi_x - lo_x) * half, hy = (hi_y - lo_y) * half, hz = (hi_z - lo_z) * half;
    (cx * m[0] + cy * m[4] + cz * m[8] + m[12]).store(m_center_x.data() + first);
    (cx * m[1] + cy * m[5] + cz * m[9] + m[13]).store(m_center_y.data() + first);
    (cx * m[2] + cy * m[6] + cz * m[10] + m[14]).store(m_center_z.data() + first);
    const float4 ax = hx * m[0] + hy * m[4] + hz * m[8];
    const float4 ay = hx * m[1] + hy * m[5] + hz * m[9];
    const float4 az = hx * m[2] + hy * m[6] + hz * m[10];
    // The radius is the length of the transformed half diagonal. A box from (-1, -2, -2) to (1, 2,
    // 2) under unit axes has half extents (1, 2, 2) and so radius 3.
    sqrt(ax * ax + ay * ay + az * az).store(m_radius.data() + first);
}

void CullableSoA::index_out_of_range(u32 index) const
{
    IRONFERN_ASSERT(index < m_live_count, "CullableSoA", "a slot past the live count");
}

void CullableSoA::resize(u32 n)
{
    // Above this limit n + 3 would wrap, and the rounding would give 0 slots.
    IRONFERN_ASSERT(n <= 0xfffffffcu, "CullableSoA", "a slot count past the largest multiple of four");
    if (n > 0xfffffffcu)
        return;
    // Rounds up to whole groups of four: 5 becomes 8, and slots 5 to 7 are then zeroed as padding.
    const u32 rounded = (n + 3) & ~3u;
    set_slot_count(rounded);
    zero_slots(n, rounded);
    if (m_live_count > rounded)
        m_live_count = rounded;
}

// Makes the first n slots live without giving them data. Newly grown slots are zero, but one
// vacated by remove still holds that object's bounds and pose, so the caller has to fill the slots
// it gains.
void CullableSoA::set_count(u32 n)
{
    IRONFERN_ASSERT(n <= 0xfffffffcu, "CullableSoA", "a slot count past the largest multiple of four");
    // Repeats the limit of resize, which would return without growing and leave the live count
    // beyond the arrays.
    if (n > 0xfffffffcu)
        return;
    resize(n);
    m_live_count = n;
}

} // namespace ironfern
