/*
 * Turns a time into values for one object and parameter: a binary search picks two neighbouring
 * keys, then each value is blended by its type or copied from a single key. Sampling reads the
 * bytes without bounds tests of its own and relies on the check made at load, so a change to the
 * key layout has to be made in both. curve_value_components is the shared measure that keeps them
 * in step.
 */
#include "animation/animation_curves_resource.h"
#include "resource/checked_resource_load.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/math_types.h"
#include "resource/stream_reader.h"
#include "scene/local_transform.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace animation_curves_resource_detail {

f32 read_f32(const u8 *at)
{
    f32 v;
    std::memcpy(&v, at, 4);
    return v;
}

const u8 *key_at(const AnimationCurvesResource &resource, const AnimationCurveRecord &record, u32 k)
{
    // The product is taken in 64 bits because key index times stride can exceed 32. A key starts
    // with its time, so key_time reads this address directly.
    return reinterpret_cast<const u8 *>(&resource) + record.key_offset + u64(k) * record.key_stride;
}

f32 key_time(const AnimationCurvesResource &resource, const AnimationCurveRecord &record, u32 k)
{
    return read_f32(key_at(resource, record, k));
}

void append_floats(Array<f32> &out, const u8 *at, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        out.push_back(read_f32(at + 4 * i));
}

Quaternion read_quaternion(const u8 *at)
{
    return {read_f32(at), read_f32(at + 4), read_f32(at + 8), read_f32(at + 12)};
}

// Blend along the short arc, normalised; a blend of exactly zero length stands for no rotation.
Quaternion blend_rotation(Quaternion a, const Quaternion &b, f32 f)
{
    // q and -q are the same rotation, so a is negated when the two point apart. Blending (0,0,0,1)
    // with (0,0,0,-1) halfway would otherwise cancel to zero; after the flip both are equal and
    // the rotation holds.
    if (a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0.0f)
        a = {-a.x, -a.y, -a.z, -a.w};
    Quaternion q{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.z + f * (b.z - a.z), a.w + f * (b.w - a.w)};
    const f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (length == 0.0f)
        return Quaternion::identity();
    return {q.x / length, q.y / length, q.z / length, q.w / length};
}

struct Decomposed {
    Vector3 scale;
    Quaternion rotation;
    Vector3 translation;
};

Decomposed decompose(const Matrix4x4 &m)
{
    Decomposed d;
    d.scale = signed_row_scale(m);
    d.rotation = Matrix4x4::rotation(m);
    d.translation = {m.m[12], m.m[13], m.m[14]};
    return d;
}

Matrix4x4 read_matrix(const u8 *at)
{
    Matrix4x4 m;
    std::memcpy(m.m, at, sizeof(m.m));
    return m;
}

void blend_matrices(const u8 *a_at, const u8 *b_at, f32 f, Array<f32> &out)
{
    const Matrix4x4 a = read_matrix(a_at);
    const Decomposed da = decompose(a);
    const Decomposed db = decompose(read_matrix(b_at));
    // A mirrored matrix does not blend with an unmirrored one.
    if (da.scale.x * db.scale.x < 0.0f) {
        // Halfway between x scales of 1 and -1 the blend would be 0 and flatten the object, so the
        // first key is returned unchanged.
        append_floats(out, a_at, 16);
        return;
    }
    const auto lerp = [f](f32 x, f32 y) { return (1.0f - f) * x + f * y; };
    const f32 scale[3] = {lerp(da.scale.x, db.scale.x), lerp(da.scale.y, db.scale.y), lerp(da.scale.z, db.scale.z)};
    const Matrix3x3 axes = Matrix3x3::from_quaternion(blend_rotation(da.rotation, db.rotation, f));
    f32 m[16];
    for (int r = 0; r < 3; ++r) {
        const f32 *row = axes.m + 3 * r;
        const f32 length = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
        // Each axis is brought to unit length before the blended scale goes on, so scales of 1 and
        // 3 halfway give a row of length 2. A zero-length axis yields a zero row instead of a
        // division by zero.
        const f32 k = length > 0.0f ? scale[r] / length : 0.0f;
        m[4 * r] = row[0] * k;
        m[4 * r + 1] = row[1] * k;
        m[4 * r + 2] = row[2] * k;
        m[4 * r + 3] = 0.0f;
    }
    m[12] = lerp(da.translation.x, db.translation.x);
    m[13] = lerp(da.translation.y, db.translation.y);
    m[14] = lerp(da.translation.z, db.translation.z);
    m[15] = 1.0f;
    for (f32 v : m)
        out.push_back(v);
}

} // namespace animation_curves_resource_detail

namespace acrd = animation_curves_resource_detail;

u32 curve_value_components(i32 type)
{
    switch (type) {
    case CURVE_VALUE_SCALAR: return 1;
    case CURVE_VALUE_VECTOR2: return 2;
    case CURVE_VALUE_VECTOR3: return 3;
    case CURVE_VALUE_VECTOR4: return 4;
    case CURVE_VALUE_MATRIX4X4: return 16;
    case CURVE_VALUE_QUATERNION: return 4;
    // CURVE_VALUE_NONE lands here too: such a value takes no bytes in a key, yet sampling still
    // reports its type.
    default: return 0;
    }
}

const AnimationCurveRecord *AnimationCurvesResource::find(u32 object, u32 parameter) const
{
    const AnimationCurveRecord *r = records();
    for (u32 i = 0; i < record_count; ++i)
        if (r[i].object == object && r[i].parameter == parameter)
            return &r[i];
    return nullptr;
}

bool AnimationCurvesResource::sample(u32 object, u32 parameter, f32 time, bool interpolate, Array<i32> &out_types,
                                     Array<f32> &out_components) const
{
    const AnimationCurveRecord *record = find(object, parameter);
    if (!record)
        return false;
    sample_curve_record(*this, *record, time, interpolate, out_types, out_components);
    return true;
}

void sample_curve_record(const AnimationCurvesResource &resource, const AnimationCurveRecord &record, f32 t,
                         bool interpolate, Array<i32> &out_types, Array<f32> &out_components)
{
    out_types.clear();
    out_components.clear();
    // The search needs keys in ascending time, and at least one key or the subtraction wraps. With
    // times 0, 1, 2, 3 and t = 1.5, lo moves to 1, then hi to 2, and the loop ends on that pair.
    u32 lo = 0, hi = record.key_count - 1;
    while (hi - lo > 1) {
        // lo + hi would wrap past 2^32 keys (a stride of 0 lets a small resource declare that many).
        const u32 mid = lo + (hi - lo) / 2;
        if (t >= acrd::key_time(resource, record, mid))
            lo = mid;
        else
            hi = mid;
    }
    // Outside the keys, or exactly on one, both ends collapse to the same key, which also turns
    // blending off below.
    u32 a = lo, b = hi;
    if (t <= acrd::key_time(resource, record, lo))
        b = lo;
    else if (t >= acrd::key_time(resource, record, hi))
        a = hi;
    const f32 time_a = acrd::key_time(resource, record, a);
    const f32 time_b = acrd::key_time(resource, record, b);
    // The gap test keeps the division below away from a zero or tiny divisor. For times 1 and 3
    // with t = 1.5 the fraction is 0.25.
    const bool blend = interpolate && std::fabs(f64(time_a) - f64(time_b)) > 1e-6;
    const f32 f = blend ? (t - time_a) / (time_b - time_a) : 0.0f;

    const u8 *key_a = acrd::key_at(resource, record, a) + 4;
    const u8 *key_b = acrd::key_at(resource, record, b) + 4;
    for (u32 v = 0; v < record.value_count; ++v) {
        const i32 type = record.value_types[v];
        const u32 n = curve_value_components(type);
        out_types.push_back(type);
        // Copied components stay exactly as stored; a quaternion is normalised only when it is
        // blended.
        if (!blend) {
            acrd::append_floats(out_components, key_a, n);
        } else if (type == CURVE_VALUE_QUATERNION) {
            const Quaternion q = acrd::blend_rotation(acrd::read_quaternion(key_a), acrd::read_quaternion(key_b), f);
            out_components.push_back(q.x);
            out_components.push_back(q.y);
            out_components.push_back(q.z);
            out_components.push_back(q.w);
        } else if (type == CURVE_VALUE_MATRIX4X4) {
            acrd::blend_matrices(key_a, key_b, f, out_components);
        } else {
            for (u32 i = 0; i < n; ++i)
                out_components.push_back((1.0f - f) * acrd::read_f32(key_a + 4 * i) +
                                         f * acrd::read_f32(key_b + 4 * i));
        }
        // Values are packed without gaps: after the 4-byte time, a scalar sits at offset 4 and a
        // vector3 following it at 8.
        key_a += 4 * n;
        key_b += 4 * n;
    }
}

const char *check_animation_curves_resource(const void *data, u64 size)
{
    if (size < AnimationCurvesResource::HEADER_SIZE)
        return "it is shorter than its header";
    const u8 *bytes = static_cast<const u8 *>(data);
    u32 tag, count;
    std::memcpy(&tag, bytes, 4);
    std::memcpy(&count, bytes + 4, 4);
    if (tag != AnimationCurvesResource::TAG)
        return "its first word is not the animation curves tag";
    // The subtraction cannot wrap after the size test above. A 100-byte resource leaves 92 bytes,
    // room for one 48-byte record but not two.
    if (u64(count) * sizeof(AnimationCurveRecord) > size - AnimationCurvesResource::HEADER_SIZE)
        return "its record table passes its end";
    for (u32 i = 0; i < count; ++i) {
        AnimationCurveRecord r;
        std::memcpy(&r, bytes + AnimationCurvesResource::HEADER_SIZE + u64(i) * sizeof(r), sizeof(r));
        if (r.key_count == 0)
            return "a record has no keys";
        // Tested before the loop below because value_types has just four entries to index.
        if (r.value_count > 4)
            return "a record has more than four values";
        u64 components = 0;
        for (u32 v = 0; v < r.value_count; ++v) {
            if (r.value_types[v] < CURVE_VALUE_NONE || r.value_types[v] > CURVE_VALUE_QUATERNION)
                return "a record has a value type outside -1 .. 5";
            components += curve_value_components(r.value_types[v]);
        }
        // Strides are unsigned, so no key starts beyond the last one and it stands for the rest.
        // With offset 56, 3 keys, stride 20 and 4 components, it starts at 96 and ends at 116.
        // Testing last_key against size first keeps the subtraction from wrapping.
        const u64 last_key = u64(r.key_offset) + u64(r.key_count - 1) * r.key_stride;
        if (last_key > size || 4 + 4 * components > size - last_key)
            return "a record's keys pass its end";
    }
    return nullptr;
}

void *load_animation_curves_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    return load_checked_in_place("Animation", "animation_curves", name, reader, allocator,
                                 [](const void *data, u64 size, const char *resource) {
                                     // The reason is logged here, where it is known; the loader
                                     // gets only a yes or no.
                                     const char *reason = check_animation_curves_resource(data, size);
                                     if (reason)
                                         log_error("Animation", format_message("animation_curves `%s` is refused: %s",
                                                                               resource, reason));
                                     return reason == nullptr;
                                 });
}

} // namespace ironfern
