/*
 * Computes vector and quaternion operations on the raw data of a flow instance. Each routine wraps
 * the data and its slot offsets in a ValueNodeOffsets, reads its inputs with defaults for
 * unconnected slots, and writes its results to the slots after them. Small helpers hold the
 * arithmetic, and templates turn them into routines of the common signature. The random routines
 * also advance the global random state, so the order in which they run affects their results.
 * install_vector_math_nodes hands the routines to the node registry.
 */
#include "flow_nodes/vector_math_nodes.h"

#include "flow/flow_node_registry.h"
#include "flow_nodes/scalar_math_nodes.h"
#include "flow_nodes/value_node_slots.h"
#include "foundation/global_random_state.h"

#include <cmath>

namespace ironfern {

Vector3 flow_normalize(const Vector3 &v)
{
    // The bare instruction gives std::sqrt's value (NaN for NaN) without the library call that sets errno, whose
    // path made every normalising node save and restore registers. It is written out in place: through the
    // intrinsics the compiler cleared the register's upper lanes by way of a general register, a round trip on the
    // path from one node's value to the next.
    f32 length = v.x * v.x + v.y * v.y + v.z * v.z;
    // The operand is both input and output: length holds the squared length before this line and
    // the length after it.
    asm("sqrtss %0, %0" : "+x"(length));
    // The negated comparison also sends a NaN length to the zero vector, since NaN >= 0.0001 is
    // false. The comparison is made in f64, where the f32 nearest to 0.0001 lies just below the
    // limit and so gives zero too.
    if (!(f64(length) >= 0.0001))
        return {0.0f, 0.0f, 0.0f};
    // For (0, 3, 4) the length is 5 and the inverse 0.2, which gives (0, 0.6, 0.8).
    const f32 inverse = 1.0f / length;
    return {v.x * inverse, v.y * inverse, v.z * inverse};
}

Vector3 flow_euler_degrees(const Quaternion &q)
{
    const f32 x = q.x, y = q.y, z = q.z, w = q.w;
    // The x and z angles come from atan2 and cover -180 to 180 degrees, while y comes from asin
    // and stays within -90 to 90. A quarter turn about z has z = w = 0.7071, so its z angle is
    // atan2(1, 0), or 90 degrees.
    return {std::atan2(2.0f * (w * x - y * z), w * w - x * x - y * y + z * z) * FLOW_DEGREES_PER_RADIAN,
            std::asin(2.0f * (x * z + w * y)) * FLOW_DEGREES_PER_RADIAN,
            std::atan2(2.0f * (w * z - x * y), w * w + x * x - y * y - z * z) * FLOW_DEGREES_PER_RADIAN};
}

namespace vector_math_nodes_detail {

Vector3 plus(const Vector3 &a, const Vector3 &b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vector3 minus(const Vector3 &a, const Vector3 &b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vector3 times(const Vector3 &a, const Vector3 &b)
{
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}
Vector3 scaled(const Vector3 &a, f32 s)
{
    return {a.x * s, a.y * s, a.z * s};
}
f32 dot(const Vector3 &a, const Vector3 &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// Right-handed: x cross y is z. Swapping the operands flips the sign.
Vector3 cross(const Vector3 &a, const Vector3 &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Exact comparison without a tolerance: values that differ by rounding are unequal, a NaN
// component makes the vectors unequal, and +0 equals -0.
bool same(const Vector3 &a, const Vector3 &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
// Compares components, not rotations: q and -q turn a vector the same way but are unequal here.
bool same(const Quaternion &a, const Quaternion &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

using VectorBinary = Vector3 (*)(const Vector3 &, const Vector3 &);
using VectorScalar = Vector3 (*)(const Vector3 &, f32);

// The operation is a template argument, so each one yields its own function of the signature the
// registry takes. Both inputs are read before the output is written.
template <VectorBinary F> void vector_binary(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write(2, F(s.read<Vector3>(0), s.read<Vector3>(1)));
}

template <VectorScalar F> void vector_scalar(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write(2, F(s.read<Vector3>(0), s.read<f32>(1)));
}

Vector3 divide_by(const Vector3 &a, f32 d)
{
    // One reciprocal serves the three components, so the last bit may differ from dividing each of
    // them. The divisor passes through flow_safe_divisor first.
    return scaled(a, 1.0f / flow_safe_divisor(d));
}
Vector3 add_scalar(const Vector3 &a, f32 v)
{
    return {a.x + v, a.y + v, a.z + v};
}
Vector3 subtract_scalar(const Vector3 &a, f32 v)
{
    return {a.x - v, a.y - v, a.z - v};
}

// Has no lower limit, unlike normalize: a vector 0.00005 long reports that length here but
// normalizes to zero.
void length(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const Vector3 v = s.read<Vector3>(0);
    s.write(1, std::sqrt(dot(v, v)));
}

void normalize(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write(1, flow_normalize(s.read<Vector3>(0)));
}

void vector_dot(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write(2, dot(s.read<Vector3>(0), s.read<Vector3>(1)));
}

void vector_cross(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    u8 *a, *b;
    Vector3 result{0.0f, 0.0f, 0.0f};
    // The product is taken only when both inputs can be read; otherwise the zero set above is
    // written. If the first test fails, b stays unset, but it is then not used.
    if (s.locate(0, sizeof(Vector3), a) && s.locate(1, sizeof(Vector3), b)) [[likely]]
        result = cross(ValueNodeOffsets::load<Vector3>(a), ValueNodeOffsets::load<Vector3>(b));
    s.write(2, result);
}

void vector_lerp(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const Vector3 a = s.read<Vector3>(0), b = s.read<Vector3>(1);
    // The factor is not clamped, so values outside 0 to 1 extrapolate: from 2 to 6, t = 0.25 gives
    // 1.5 + 1.5 = 3, and t = 1.5 gives -1 + 9 = 8.
    const f32 t = s.read<f32>(2), u = 1.0f - t;
    s.write(3, Vector3{a.x * u + b.x * t, a.y * u + b.y * t, a.z * u + b.z * t});
}

template <bool Equal> void vector_equal(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    // Comparing with Equal lets one template serve both node types; with false, the result is true
    // for vectors that differ.
    s.write_bool(2, same(s.read<Vector3>(0), s.read<Vector3>(1)) == Equal);
}

void make(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write(3, Vector3{s.read<f32>(0), s.read<f32>(1), s.read<f32>(2)});
}

// Each component has its own output slot, and a slot that is not connected is skipped without
// affecting the others.
void split(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const Vector3 v = s.read<Vector3>(0);
    s.write(1, v.x);
    s.write(2, v.y);
    s.write(3, v.z);
}

// Each call advances the shared random state by one step, so adding, dropping or reordering calls
// changes every later draw.
f32 draw_unit()
{
    return f32(advance_global_random_state()) * RANDOM_UNIT_F32;
}

void random_direction(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    // 2 pi / 2^32.
    const f32 phi = f32(advance_global_random_state()) * 1.4629181e-9f;
    // Height is drawn evenly from -1 to 1 and the angle evenly around the circle, which spreads
    // directions evenly over the sphere; drawing two angles evenly would crowd them at the poles.
    const f32 z = draw_unit() * 2.0f - 1.0f;
    // The radius of the sphere's cross-section at height z: 0.8 for z = 0.6.
    const f32 r = std::sqrt(1.0f - z * z);
    s.write(0, flow_normalize({std::cos(phi) * r, std::sin(phi) * r, z}));
}

void random_in_box(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const Vector3 low = s.read<Vector3>(0), high = s.read<Vector3>(1);
    Vector3 v;
    // Each axis takes its own draw, in the order x, y, z. With low 2 and high 6, a draw of 0.25
    // gives 0.25 * 4 + 2 = 3.
    v.x = draw_unit() * (high.x - low.x) + low.x;
    v.y = draw_unit() * (high.y - low.y) + low.y;
    v.z = draw_unit() * (high.z - low.z) + low.z;
    s.write(2, v);
}

void rotation_product(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    // The product depends on the order of its operands, so slots 0 and 1 cannot be swapped.
    s.write(2, Quaternion::product(s.read_rotation(0), s.read_rotation(1)));
}

void rotation_lerp(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const Quaternion a = s.read_rotation(0), b = s.read_rotation(1);
    const f32 t = s.read<f32>(2);
    Quaternion r;
    // q and -q are the same rotation, so a negative dot product means that the blend would take
    // the long way round. The other branch therefore runs from -a to b: (a + b) * t - a is -a at t
    // = 0 and b at t = 1.
    if (a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w >= 0.0f)
        r = {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t};
    else
        r = {(a.x + b.x) * t - a.x, (a.y + b.y) * t - a.y, (a.z + b.z) * t - a.z, (a.w + b.w) * t - a.w};
    // A straight blend of unit quaternions cuts inside the unit sphere and has to be stretched
    // back: halfway between rotations half a turn apart, the length is only about 0.707.
    const f32 n = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
    if (n != 0.0f) {
        const f32 inverse = 1.0f / n;
        r = {r.x * inverse, r.y * inverse, r.z * inverse, r.w * inverse};
    } else {
        // A zero length has no direction to restore, as when both inputs are all zeros.
        r = Quaternion::identity();
    }
    s.write(3, r);
}

template <bool Equal> void rotation_equal(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write_bool(2, same(s.read_rotation(0), s.read_rotation(1)) == Equal);
}

// The axis is used as given, so it must have unit length for the result to be a unit quaternion.
// Half the angle goes into the quaternion: pi radians about z give roughly (0, 0, 1, 0).
void from_axis_angle(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const Vector3 axis = s.read<Vector3>(0);
    const f32 half = s.read<f32>(1) * 0.5f, sine = std::sin(half);
    s.write(2, Quaternion{axis.x * sine, axis.y * sine, axis.z * sine, std::cos(half)});
}

void to_axis_angle(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const Quaternion q = s.read_rotation(0);
    const f32 n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // With no rotation the axis is undefined; x is given instead of dividing by zero.
    s.write(1, n == 0.0f ? Vector3{1.0f, 0.0f, 0.0f} : Vector3{q.x / n, q.y / n, q.z / n});
    // Only the ratio of n to w matters, so the angle is right for quaternions of other lengths
    // too. As n is not negative, the result lies between 0 and 2 pi: (0, 0, 1, 0) gives 2 *
    // atan2(1, 0) = pi.
    s.write(2, 2.0f * std::atan2(n, q.w));
}

void from_euler(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write(3, Quaternion::from_euler_degrees({s.read<f32>(0), s.read<f32>(1), s.read<f32>(2)}));
}

void to_euler(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const Vector3 angles = flow_euler_degrees(s.read_rotation(0));
    s.write(1, angles.x);
    s.write(2, angles.y);
    s.write(3, angles.z);
}

// Adds the angles axis by axis, which in general is not the same as applying one rotation after
// the other. For two turns about z the results agree: 30 and 60 degrees give 90.
void add_euler(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write(2, Quaternion::from_euler_degrees(
                   plus(flow_euler_degrees(s.read_rotation(0)), flow_euler_degrees(s.read_rotation(1)))));
}

// Scales the angles as flow_euler_degrees reports them, so a turn of 350 degrees about z counts as
// -10, and a factor of 0.5 makes it -5, not 175.
void scale_euler(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write(2, Quaternion::from_euler_degrees(scaled(flow_euler_degrees(s.read_rotation(0)), s.read<f32>(1))));
}

void look_rotation(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const Vector3 f = flow_normalize(s.read<Vector3>(0));
    const Vector3 up = flow_normalize(s.read<Vector3>(1));
    // Removes the part of up that lies along the forward axis, so that the two are perpendicular:
    // forward (0, 1, 0) with up (0, 1, 1) leaves (0, 0, 1). Up must not be parallel to forward,
    // because the remainder then falls under the limit of flow_normalize and both u and r become
    // zero.
    const Vector3 u = flow_normalize(minus(up, scaled(f, dot(f, up))));
    const Vector3 r = cross(f, u);
    // Starting from the identity leaves the fourth row and column as a plain rotation needs them;
    // the loop fills only the upper 3x3 part.
    Matrix4x4 m = Matrix4x4::identity();
    const Vector3 rows[3] = {r, f, u};
    for (u32 i = 0; i < 3; ++i) {
        m.m[4 * i + 0] = rows[i].x;
        m.m[4 * i + 1] = rows[i].y;
        m.m[4 * i + 2] = rows[i].z;
    }
    s.write(2, Matrix4x4::to_quaternion(m));
}

void axes(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const Quaternion q = s.read_rotation(0);
    const f32 x = q.x, y = q.y, z = q.z, w = q.w;
    const f32 sum = x * x + y * y + z * z + w * w;
    // Dividing by the squared length gives unit axes for quaternions of other lengths as well. For
    // an all-zero quaternion every product below is zero, so k = 1 yields the unrotated axes.
    const f32 k = sum == 0.0f ? 1.0f : 2.0f / sum;
    s.write(1, Vector3{1.0f - k * (y * y + z * z), k * (x * y + z * w), k * (x * z - y * w)});
    // The outputs are not in axis order: slot 1 is the x axis, slot 2 the z axis and slot 3 the y
    // axis.
    s.write(3, Vector3{k * (x * y - z * w), 1.0f - k * (x * x + z * z), k * (y * z + x * w)});
    s.write(2, Vector3{k * (x * z + y * w), k * (y * z - x * w), 1.0f - k * (x * x + y * y)});
}

} // namespace vector_math_nodes_detail

void install_vector_math_nodes()
{
    namespace d = vector_math_nodes_detail;
    namespace t = vector_math_node_types;
    static const struct {
        u32 type;
        FlowValueFunction value;
    } NODES[] = {
        {t::VECTOR3_ADD, d::vector_binary<d::plus>},
        {t::VECTOR3_SUBTRACT, d::vector_binary<d::minus>},
        {t::VECTOR3_MULTIPLY, d::vector_binary<d::times>},
        {t::VECTOR3_SCALE, d::vector_scalar<d::scaled>},
        {t::VECTOR3_DIVIDE_BY_SCALAR, d::vector_scalar<d::divide_by>},
        {t::VECTOR3_ADD_SCALAR, d::vector_scalar<d::add_scalar>},
        {t::VECTOR3_SUBTRACT_SCALAR, d::vector_scalar<d::subtract_scalar>},
        {t::VECTOR3_LENGTH, d::length},
        {t::VECTOR3_NORMALIZE, d::normalize},
        {t::VECTOR3_DOT, d::vector_dot},
        {t::VECTOR3_CROSS, d::vector_cross},
        {t::VECTOR3_LERP, d::vector_lerp},
        {t::VECTOR3_EQUAL, d::vector_equal<true>},
        {t::VECTOR3_NOT_EQUAL, d::vector_equal<false>},
        {t::VECTOR3_MAKE, d::make},
        {t::VECTOR3_SPLIT, d::split},
        {t::VECTOR3_RANDOM_DIRECTION, d::random_direction},
        {t::VECTOR3_RANDOM_IN_BOX, d::random_in_box},
        {t::QUATERNION_MULTIPLY, d::rotation_product},
        {t::QUATERNION_LERP, d::rotation_lerp},
        {t::QUATERNION_EQUAL, d::rotation_equal<true>},
        {t::QUATERNION_NOT_EQUAL, d::rotation_equal<false>},
        {t::QUATERNION_FROM_AXIS_ANGLE, d::from_axis_angle},
        {t::QUATERNION_TO_AXIS_ANGLE, d::to_axis_angle},
        {t::QUATERNION_FROM_EULER, d::from_euler},
        {t::QUATERNION_TO_EULER, d::to_euler},
        {t::QUATERNION_ADD_EULER, d::add_euler},
        {t::QUATERNION_SCALE_EULER, d::scale_euler},
        {t::QUATERNION_LOOK_ROTATION, d::look_rotation},
        {t::QUATERNION_AXES, d::axes},
    };
    // Stops the build when a row is added or lost without changing this number; it does not check
    // that a type is paired with the right routine.
    static_assert(std::size(NODES) == 30);
    for (const auto &node : NODES)
        set_flow_node_value(node.type, node.value);
}

} // namespace ironfern
