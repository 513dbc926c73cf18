// Every formula is in f32 with the sine, cosine and arc functions of single precision, in the written order of
// operations: scripts compare these results across runs and machines.
#include "script_modules/quaternion_module.h"

#include "script/math_script_boxes.h"
#include "script/math_script_types.h"
#include "script/script_registration.h"

#include <cmath>
#include <lua.hpp>

namespace ironfern {

namespace quaternion_module {

constexpr const char *MODULE = "Quaternion";
// 180 / pi as an f32.
constexpr f32 DEGREES_PER_RADIAN = 57.295776f;

MathArguments arguments(lua_State *state, const char *function)
{
    return {state, MODULE, function};
}

int push(lua_State *state, const Quaternion &q)
{
    push_temp_quaternion(state, q);
    return 1;
}

// The angle is in radians and is halved because rotate applies the quaternion on both sides of the
// vector. The axis is used as given, so only a unit axis gives a unit quaternion. Half a turn, pi,
// about (0, 0, 1) has h = pi/2 and gives (0, 0, 1, 0), up to rounding.
Quaternion axis_angle_of(const Vector3 &axis, f32 angle)
{
    const f32 h = angle * 0.5f;
    const f32 s = std::sin(h);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(h)};
}

// Hamilton product a * b, which is not commutative: used as a rotation it applies b first, then a.
// For example (1, 0, 0, 0) times (0, 1, 0, 0) is (0, 0, 1, 0), and swapping the two flips the sign
// of z.
Quaternion product(const Quaternion &a, const Quaternion &b)
{
    return {
        a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
        a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,
        a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x,
        a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
    };
}

int construct(lua_State *state)
{
    // Lua passes the called module table as argument 1, so the axis is argument 2 and the angle
    // argument 3, one further along than in axis_angle.
    const MathArguments a = arguments(state, "__call");
    return push(state, axis_angle_of(a.read_vector3(2), a.number(3)));
}

int identity(lua_State *state)
{
    return push(state, Quaternion::identity());
}

int axis_angle(lua_State *state)
{
    const MathArguments a = arguments(state, "axis_angle");
    return push(state, axis_angle_of(a.read_vector3(1), a.number(2)));
}

int from_elements(lua_State *state)
{
    const MathArguments a = arguments(state, "from_elements");
    // The four numbers are stored as they come, without normalisation, so the functions below can
    // meet quaternions of any length.
    return push(state, {a.number(1), a.number(2), a.number(3), a.number(4)});
}

int from_euler_angles_xyz(lua_State *state)
{
    const MathArguments a = arguments(state, "from_euler_angles_xyz");
    return push(state, Quaternion::from_euler_degrees({a.number(1), a.number(2), a.number(3)}));
}

int from_matrix4x4(lua_State *state)
{
    return push(state, Matrix4x4::rotation(arguments(state, "from_matrix4x4").read_matrix4x4(1)));
}

int to_elements(lua_State *state)
{
    const Quaternion q = arguments(state, "to_elements").read_quaternion(1);
    lua_pushnumber(state, q.x);
    lua_pushnumber(state, q.y);
    lua_pushnumber(state, q.z);
    lua_pushnumber(state, q.w);
    return 4;
}

int to_euler_angles_xyz(lua_State *state)
{
    // Inverts the rotation qx * qy * qz by reading the angles out of its matrix terms. For (0, 0,
    // 0.7071, 0.7071) about_z is atan2(1, 0), which is 90 degrees, and the other two are 0. Near
    // 90 degrees about y both arguments of each atan2 shrink towards 0, so x and z are then poorly
    // determined one by one.
    const Quaternion q = arguments(state, "to_euler_angles_xyz").read_quaternion(1);
    const f32 x = q.x, y = q.y, z = q.z, w = q.w;
    // No clamp on asin's argument: a non-unit quaternion shows up as NaN rather than as a plausible angle.
    const f32 about_x = std::atan2(-2.0f * (y * z - w * x), w * w - x * x - y * y + z * z);
    const f32 about_y = std::asin(2.0f * x * z + 2.0f * w * y);
    const f32 about_z = std::atan2(-2.0f * (x * y - w * z), w * w + x * x - y * y - z * z);
    lua_pushnumber(state, about_x * DEGREES_PER_RADIAN);
    lua_pushnumber(state, about_y * DEGREES_PER_RADIAN);
    lua_pushnumber(state, about_z * DEGREES_PER_RADIAN);
    return 3;
}

int to_string(lua_State *state)
{
    push_float_tuple_text(state, arguments(state, "to_string").vector4(1), 4);
    return 1;
}

bool all_zero(const Vector3 &v)
{
    // Written as a negation so that NaN, which fails every comparison, counts as zero along with
    // -0: (NaN, 0, 0) is all zero, (NaN, 1, 0) is not.
    return !(v.x < 0.0f || v.x > 0.0f || v.y < 0.0f || v.y > 0.0f || v.z < 0.0f || v.z > 0.0f);
}

int look(lua_State *state)
{
    const MathArguments a = arguments(state, "look");
    const Vector3 direction = a.read_vector3(1);
    const Vector3 up = a.count() >= 2 ? a.read_vector3(2) : Vector3{0.0f, 0.0f, 1.0f};
    // Leaves before the normalisations, since a zero vector has no direction to build a basis
    // from.
    if (all_zero(direction) || all_zero(up))
        return push(state, Quaternion::identity());
    const Vector3 f = normalize_vector3(direction);
    // Takes out of up its part along f, so that u is perpendicular to f. With f = (0, 1, 0) and up
    // = (0, 1, 1), along is 1 and (0, 0, 1) remains.
    const f32 along = f.x * up.x + f.y * up.y + f.z * up.z;
    const Vector3 u = normalize_vector3({up.x - f.x * along, up.y - f.y * along, up.z - f.z * along});
    // Forward cross up gives right, and the order matters for the sign: f = (0, 1, 0) and u = (0,
    // 0, 1) give r = (1, 0, 0). Looking along +y with z up therefore fills the matrix with
    // identity rows.
    const Vector3 r = {f.y * u.z - f.z * u.y, f.z * u.x - f.x * u.z, f.x * u.y - f.y * u.x};
    Matrix4x4 m = Matrix4x4::identity();
    // Right, forward, up become the x, y and z rows, the same order that rotation_row reads back.
    // Each row starts 4 floats after the last; the fourth row and column keep their identity
    // values.
    const Vector3 rows[3] = {r, f, u};
    for (int i = 0; i < 3; ++i) {
        m.m[4 * i] = rows[i].x;
        m.m[4 * i + 1] = rows[i].y;
        m.m[4 * i + 2] = rows[i].z;
    }
    return push(state, Matrix4x4::to_quaternion(m));
}

int multiply(lua_State *state)
{
    const MathArguments a = arguments(state, "multiply");
    return push(state, product(a.read_quaternion(1), a.read_quaternion(2)));
}

int equal(lua_State *state)
{
    const MathArguments a = arguments(state, "equal");
    lua_pushboolean(state, floats_equal(a.vector4(1), a.vector4(2), 4));
    return 1;
}

int normalize(lua_State *state)
{
    const Quaternion q = arguments(state, "normalize").read_quaternion(1);
    const f32 n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // The test n != n is true only for NaN. A zero or NaN length has no unit quaternion, so the
    // script gets the identity instead of a division result.
    if (n == 0.0f || n != n)
        return push(state, Quaternion::identity());
    const f32 inv = 1.0f / n;
    return push(state, {q.x * inv, q.y * inv, q.z * inv, q.w * inv});
}

int inverse(lua_State *state)
{
    // The inverse is the conjugate divided by the squared length n. With n = 1 in place of a zero
    // or NaN, the result falls back to the plain conjugate, and a zero quaternion stays zero.
    const Quaternion q = arguments(state, "inverse").read_quaternion(1);
    f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (n == 0.0f || n != n)
        n = 1.0f;
    // The minus sign sits in e, so x, y and z are negated by the multiplication and w has to be
    // negated back. For (0, 0, 0, 2), n is 4, e is -0.25 and w becomes 0.5.
    const f32 e = -1.0f / n;
    return push(state, {q.x * e, q.y * e, q.z * e, -(q.w * e)});
}

int conjugate(lua_State *state)
{
    const Quaternion q = arguments(state, "conjugate").read_quaternion(1);
    // Equals the inverse only for a unit quaternion, as there is no division by the squared
    // length.
    return push(state, {-q.x, -q.y, -q.z, q.w});
}

int dot(lua_State *state)
{
    const MathArguments a = arguments(state, "dot");
    const Quaternion p = a.read_quaternion(1);
    const Quaternion q = a.read_quaternion(2);
    lua_pushnumber(state, p.x * q.x + p.y * q.y + p.z * q.z + p.w * q.w);
    return 1;
}

int lerp(lua_State *state)
{
    const MathArguments a = arguments(state, "lerp");
    return push(state, quaternion_nlerp(a.read_quaternion(1), a.read_quaternion(2), a.number(3)));
}

int norm(lua_State *state)
{
    const Quaternion q = arguments(state, "norm").read_quaternion(1);
    lua_pushnumber(state, std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w));
    return 1;
}

int matrix4x4(lua_State *state)
{
    const Quaternion q = arguments(state, "matrix4x4").read_quaternion(1);
    Vector3 rows[3];
    quaternion_rotation_rows(q, rows);
    Matrix4x4 m = Matrix4x4::identity();
    for (int i = 0; i < 3; ++i) {
        m.m[4 * i] = rows[i].x;
        m.m[4 * i + 1] = rows[i].y;
        m.m[4 * i + 2] = rows[i].z;
    }
    push_temp_matrix4x4(state, m);
    return 1;
}

int decompose(lua_State *state)
{
    const Quaternion q = arguments(state, "decompose").read_quaternion(1);
    const f32 s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // Without a vector part there is no axis to recover, so x stands in; a NaN length fails both
    // comparisons below and keeps it too.
    Vector3 axis = {1.0f, 0.0f, 0.0f};
    if (s < 0.0f || s > 0.0f) {
        const f32 inv = 1.0f / s;
        axis = {q.x * inv, q.y * inv, q.z * inv};
    }
    push_temp_vector3(state, axis);
    // s is never negative, so the angle lies between 0 and 2 pi. Both atan2 arguments scale
    // together, which makes the angle independent of the quaternion's length. For (0, 0, 1, 0) it
    // is 2 * atan2(1, 0), which is pi.
    lua_pushnumber(state, 2.0f * std::atan2(s, q.w));
    return 2;
}

int angle(lua_State *state)
{
    const Quaternion q = arguments(state, "angle").read_quaternion(1);
    // The same angle as the second result of decompose, so the two formulas have to change
    // together.
    const f32 s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    lua_pushnumber(state, 2.0f * std::atan2(s, q.w));
    return 1;
}

int rotate(lua_State *state)
{
    const MathArguments a = arguments(state, "rotate");
    const Quaternion q = a.read_quaternion(1);
    const Vector3 v = a.read_vector3(2);
    // Computes q * v * conjugate(q) with v as a quaternion of scalar part 0. For q = (0, 0, 1, 0)
    // and v = (1, 0, 0) the inner product is (0, 1, 0, 0) and the result (-1, 0, 0), half a turn.
    // The conjugate stands for the inverse, so a non-unit q also scales v by its squared length.
    const Quaternion r = product(product(q, {v.x, v.y, v.z, 0.0f}), {-q.x, -q.y, -q.z, q.w});
    push_temp_vector3(state, {r.x, r.y, r.z});
    return 1;
}

// ROW picks both the name used for the argument check and the matrix row. Each instance is a plain
// Lua function of its own, so the row needs no upvalue.
template <int ROW> int rotation_row(lua_State *state)
{
    static constexpr const char *names[] = {"right", "forward", "up"};
    Vector3 rows[3];
    quaternion_rotation_rows(arguments(state, names[ROW]).read_quaternion(1), rows);
    push_temp_vector3(state, rows[ROW]);
    return 1;
}

int is_valid(lua_State *state)
{
    lua_pushboolean(state, floats_valid(arguments(state, "is_valid").vector4(1), 4));
    return 1;
}

int set_xyzw(lua_State *state)
{
    const MathArguments a = arguments(state, "set_xyzw");
    f32 *q = a.vector4(1);
    // Component i comes from argument i + 2, as argument 1 is the quaternion being written.
    for (int i = 0; i < 4; ++i)
        q[i] = a.number(i + 2);
    return 0;
}


const ScriptFunctionEntry FUNCTIONS[] = {
    {"identity", identity},
    {"axis_angle", axis_angle},
    {"from_elements", from_elements},
    {"from_euler_angles_xyz", from_euler_angles_xyz},
    {"from_matrix4x4", from_matrix4x4},
    {"to_elements", to_elements},
    {"to_euler_angles_xyz", to_euler_angles_xyz},
    {"to_string", to_string},
    {"look", look},
    {"multiply", multiply},
    {"equal", equal},
    {"normalize", normalize},
    {"inverse", inverse},
    {"conjugate", conjugate},
    {"dot", dot},
    {"lerp", lerp},
    {"norm", norm},
    {"matrix4x4", matrix4x4},
    {"decompose", decompose},
    {"angle", angle},
    {"rotate", rotate},
    {"forward", rotation_row<1>},
    {"up", rotation_row<2>},
    {"right", rotation_row<0>},
    {"is_valid", is_valid},
    {"set_xyzw", set_xyzw},
};

} // namespace quaternion_module

void register_quaternion_module(lua_State *state)
{
    namespace m = quaternion_module;
    // Makes Quaternion(axis, angle) give the same value as Quaternion.axis_angle(axis, angle);
    // both end in axis_angle_of.
    register_script_metamethod(state, m::MODULE, "__call", m::construct);
    register_quaternion_box_module(state);
    register_script_functions(state, m::MODULE, m::FUNCTIONS);
}

} // namespace ironfern
