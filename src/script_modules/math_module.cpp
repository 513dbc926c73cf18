// Box tests work in f32, like the poses they receive. Random ranges are formed in 64 bits so that a span of the
// whole 32-bit range (Math.random(-2147483648, 2147483647)) neither overflows nor collapses to one value.
#include "script_modules/math_module.h"

#include "foundation/global_random_state.h"
#include "script/math_script_types.h"
#include "script/script_registration.h"

#include <cmath>
#include <lua.hpp>

namespace ironfern {

namespace math_module {

constexpr const char *MODULE = "Math";
// Largest finite f32. It also serves as the starting bound for the ray interval and the merged
// box.
constexpr f32 FLOAT_LIMIT = 3.4028235e38f;
// Below this a local ray direction counts as parallel to a slab.
constexpr f32 PARALLEL_LIMIT = 0.000001f;

MathArguments arguments(lua_State *state, const char *function)
{
    return {state, MODULE, function};
}

// A number from a state already stepped: in [0, 1] without range arguments, from 1 to n with one, from lo to hi
// with two or more (further ones are ignored). Range arguments start at stack position first.
f32 random_result(lua_State *state, u32 x, i32 first)
{
    const i32 top = lua_gettop(state);
    if (top < first)
        return f32(x) * RANDOM_UNIT_F32;
    f64 value;
    if (top == first) {
        const i32 n = i32(lua_tointeger(state, first));
        // The + 1.0 moves the range from 0..n-1 to 1..n: with n = 6, an x halfway through its
        // range gives floor(3 + 1) = 4.
        value = std::floor(f64(x) * f64(n) * RANDOM_UNIT + 1.0);
    } else {
        const i32 lo = i32(lua_tointeger(state, first));
        const i32 hi = i32(lua_tointeger(state, first + 1));
        // The + 1 makes hi reachable: lo = 3 and hi = 5 give a span of 3, so the floor below
        // yields 3, 4 or 5.
        const i64 span = i64(hi) - i64(lo) + 1;
        value = std::floor(f64(span) * f64(x) * RANDOM_UNIT + f64(lo));
    }
    // Every value here lies within +-2^33, so the 64-bit conversion is exact; the 32-bit wrap is explicit.
    const i32 integer = i32(u32(u64(i64(value))));
    // An f32 holds integers exactly only up to 2^24 in magnitude; 16777217 comes back as 16777216.
    return f32(integer);
}

int random(lua_State *state)
{
    // Steps the engine-wide state, so a call from a script shifts the sequence for other users of
    // that generator.
    const u32 x = advance_global_random_state();
    lua_pushnumber(state, random_result(state, x, 1));
    return 1;
}

int next_random(lua_State *state)
{
    // Only the low 32 bits of the seed count. The new state is returned as a signed number and
    // survives the round trip: 0xffffffff goes out as -1 and comes back as 0xffffffff.
    const u32 x = random_step(u32(u64(lua_tointeger(state, 1))));
    // Computed before the pushes because random_result counts range arguments from the stack top;
    // a seed pushed earlier would be taken for one.
    const f32 result = random_result(state, x, 2);
    lua_pushinteger(state, i32(x));
    lua_pushnumber(state, result);
    return 2;
}

int is_valid(lua_State *state)
{
    const i32 top = lua_gettop(state);
    for (i32 i = 1; i <= top; ++i) {
        const f32 x = f32(lua_tonumber(state, i));
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // rejected along with the infinities. The limits themselves are rejected too. A value that
        // is not a number reads as 0 and passes, and a call without arguments answers true.
        if (!(x > -FLOAT_LIMIT && x < FLOAT_LIMIT)) {
            lua_pushboolean(state, 0);
            return 1;
        }
    }
    lua_pushboolean(state, 1);
    return 1;
}

// Points are multiplied from the left, so rows 0 to 2 of a pose are its axes and row 3 is its
// position.
Vector3 row_of(const Matrix4x4 &m, int row)
{
    return {m.m[4 * row], m.m[4 * row + 1], m.m[4 * row + 2]};
}

// p * m as a point (row 3 added).
Vector3 transform_point(const Matrix4x4 &m, const Vector3 &p)
{
    return {p.x * m.m[0] + p.y * m.m[4] + p.z * m.m[8] + m.m[12], p.x * m.m[1] + p.y * m.m[5] + p.z * m.m[9] + m.m[13],
            p.x * m.m[2] + p.y * m.m[6] + p.z * m.m[10] + m.m[14]};
}

f32 dot(const Vector3 &a, const Vector3 &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Corner k of the box (+-e) taken through the pose; bit 0 of k picks the sign of x, bit 1 of y, bit 2 of z.
Vector3 box_corner(const Matrix4x4 &pose, const Vector3 &e, int k)
{
    // For example, k = 5 (binary 101) gives (+e.x, -e.y, +e.z).
    const Vector3 local = {k & 1 ? e.x : -e.x, k & 2 ? e.y : -e.y, k & 4 ? e.z : -e.z};
    return transform_point(pose, local);
}

int point_in_box(lua_State *state)
{
    const MathArguments a = arguments(state, "point_in_box");
    const Vector3 point = a.read_vector3(1);
    const Matrix4x4 pose = a.read_matrix4x4(2);
    const Vector3 e = a.read_vector3(3);
    // In the box's own space the test is a plain range check per axis. The comparisons are strict,
    // so a point on the surface is outside and a box with a zero extent contains nothing.
    const Vector3 p = transform_point(Matrix4x4::inverse(pose), point);
    lua_pushboolean(state, -e.x < p.x && p.x < e.x && -e.y < p.y && p.y < e.y && -e.z < p.z && p.z < e.z);
    return 1;
}

// Slab test in box space: each axis narrows the interval [near, far] of ray parameters that lie
// inside the box. From (-5, 0, 0) along (1, 0, 0) against a unit-pose box with half extents 1, x
// gives 4 and 6, y and z are parallel with the origin between their faces, and the result is 4. A
// miss gives -1.
int ray_box_intersection(lua_State *state)
{
    const MathArguments a = arguments(state, "ray_box_intersection");
    const Vector3 from = a.read_vector3(1);
    const Vector3 direction = a.read_vector3(2);
    const Matrix4x4 pose = a.read_matrix4x4(3);
    const Vector3 extents = a.read_vector3(4);
    const Matrix4x4 inverse = Matrix4x4::inverse(pose);
    const Vector3 origin_v = transform_point(inverse, from);
    // A direction takes no translation, so row 3 is left out. It is not normalized either, which
    // keeps the result in multiples of the direction the script passed.
    const Vector3 ray_v = {direction.x * inverse.m[0] + direction.y * inverse.m[4] + direction.z * inverse.m[8],
                           direction.x * inverse.m[1] + direction.y * inverse.m[5] + direction.z * inverse.m[9],
                           direction.x * inverse.m[2] + direction.y * inverse.m[6] + direction.z * inverse.m[10]};
    const f32 o[3] = {origin_v.x, origin_v.y, origin_v.z};
    const f32 r[3] = {ray_v.x, ray_v.y, ray_v.z};
    const f32 e[3] = {extents.x, extents.y, extents.z};
    f32 near = -FLOAT_LIMIT;
    f32 far = FLOAT_LIMIT;
    for (int i = 0; i < 3; ++i) {
        if (!(r[i] > -PARALLEL_LIMIT && r[i] < PARALLEL_LIMIT)) {
            const f32 inv = 1.0f / r[i];
            const f32 t1 = (-e[i] - o[i]) * inv;
            const f32 t2 = (e[i] - o[i]) * inv;
            const f32 smaller = t1 < t2 ? t1 : t2;
            const f32 larger = t1 < t2 ? t2 : t1;
            // near keeps the latest entry and far the earliest exit over the axes.
            if (!(near > smaller))
                near = smaller;
            if (!(far < larger))
                far = larger;
        } else if (o[i] < -e[i] || o[i] > e[i]) {
            // A ray parallel to this slab never crosses its faces, so an origin outside them rules
            // out a hit on the other axes as well.
            lua_pushnumber(state, -1.0);
            return 1;
        }
    }
    f32 result = -1.0f;
    // far < near means the slabs are not all entered at once, and far < 0 puts the box behind the
    // origin. An origin inside has near < 0 and gets the exit instead: near = -1 and far = 1
    // return 1.
    if (far >= near && far >= 0.0f)
        result = near >= 0.0f ? near : far;
    lua_pushnumber(state, result);
    return 1;
}

int box_in_frustum(lua_State *state)
{
    const MathArguments a = arguments(state, "box_in_frustum");
    const Matrix4x4 pose = a.read_matrix4x4(1);
    const Vector3 e = a.read_vector3(2);
    Vector3 corners[8];
    for (int k = 0; k < 8; ++k)
        corners[k] = box_corner(pose, e, k);
    const i32 top = a.count();
    // Planes follow as pairs of normal and distance from argument 3. A last normal without its
    // distance is ignored, and without planes the box counts as inside.
    for (i32 i = 3; i < top; i += 2) {
        const Vector3 n = a.read_vector3(i);
        const f32 d = a.number(i + 1);
        for (const Vector3 &p : corners) {
            // Normals point out of the frustum, so one corner on the positive side is enough to
            // fail; a corner exactly on the plane still passes.
            if (dot(n, p) - d > 0.0f) {
                lua_pushboolean(state, 0);
                return 1;
            }
        }
    }
    lua_pushboolean(state, 1);
    return 1;
}

// The inner side is n.p <= d, with n pointing out of the volume.
struct Plane {
    Vector3 n;
    f32 d;
};

// True when every point lies outside the plane (d < n.p, or the comparison is unordered).
bool all_outside(const Plane &plane, const Vector3 *points)
{
    for (int k = 0; k < 8; ++k) {
        if (dot(plane.n, points[k]) <= plane.d)
            return false;
    }
    return true;
}

// Gives the interval the eight points cover along the axis. Starting from the first point avoids
// the need for sentinel bounds.
void project(const Vector3 &axis, const Vector3 *points, f32 &out_min, f32 &out_max)
{
    out_min = out_max = dot(axis, points[0]);
    for (int k = 1; k < 8; ++k) {
        const f32 p = dot(axis, points[k]);
        out_min = p < out_min ? p : out_min;
        out_max = p > out_max ? p : out_max;
    }
}

// Separating-axis test of an oriented box against a frustum (six planes, eight corners with corner k + 4 across a
// side edge from corner k): the face normals of both, then each box axis crossed with each side edge.
int box_intersects_frustum(lua_State *state)
{
    const MathArguments a = arguments(state, "box_intersects_frustum");
    const Matrix4x4 pose = a.read_matrix4x4(1);
    const Vector3 e = a.read_vector3(2);
    Plane frustum_planes[6];
    // Plane k takes arguments 3 + 2k and 4 + 2k, so the six planes use 3 to 14 and the corners
    // below use 15 to 22.
    for (int k = 0; k < 6; ++k)
        frustum_planes[k] = {a.read_vector3(3 + 2 * k), a.number(4 + 2 * k)};
    Vector3 frustum_corners[8];
    for (int k = 0; k < 8; ++k)
        frustum_corners[k] = a.read_vector3(15 + k);

    const Vector3 rows[3] = {row_of(pose, 0), row_of(pose, 1), row_of(pose, 2)};
    const Vector3 t = row_of(pose, 3);
    const f32 extent[3] = {e.x, e.y, e.z};
    Vector3 box_corners[8];
    for (int k = 0; k < 8; ++k) {
        const f32 sx = k & 1 ? e.x : -e.x, sy = k & 2 ? e.y : -e.y, sz = k & 4 ? e.z : -e.z;
        box_corners[k] = {t.x + sx * rows[0].x + sy * rows[1].x + sz * rows[2].x,
                          t.y + sx * rows[0].y + sy * rows[1].y + sz * rows[2].y,
                          t.z + sx * rows[0].z + sy * rows[1].z + sz * rows[2].z};
    }
    Plane box_planes[6];
    for (int j = 0; j < 3; ++j) {
        // For rows of unit length, the far face on axis j satisfies row.p = extent + along, and
        // the opposite face has the negated normal. A centre at 10 with extent 2 gives x <= 12 and
        // -x <= -8, which is the range 8 to 12.
        const f32 along = dot(rows[j], t);
        box_planes[2 * j] = {rows[j], extent[j] + along};
        box_planes[2 * j + 1] = {{-rows[j].x, -rows[j].y, -rows[j].z}, extent[j] - along};
    }
    // If all corners of one body lie outside a single face of the other, that face separates them
    // and the costlier edge axes can be skipped.
    for (int k = 0; k < 6; ++k) {
        if (all_outside(frustum_planes[k], box_corners) || all_outside(box_planes[k], frustum_corners)) {
            lua_pushboolean(state, 0);
            return 1;
        }
    }
    for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 4; ++k) {
            const Vector3 &c0 = frustum_corners[k];
            const Vector3 &c1 = frustum_corners[k + 4];
            const Vector3 edge = {c1.x - c0.x, c1.y - c0.y, c1.z - c0.z};
            const Vector3 &r = rows[j];
            const Vector3 cross = {r.y * edge.z - r.z * edge.y, r.z * edge.x - r.x * edge.z,
                                   r.x * edge.y - r.y * edge.x};
            const Vector3 axis = normalize_vector3(cross);
            // A box axis parallel to the edge has a zero cross product, which gives no direction
            // to project on.
            if (axis.x == 0.0f && axis.y == 0.0f && axis.z == 0.0f)
                continue;
            f32 fmin, fmax, bmin, bmax;
            project(axis, frustum_corners, fmin, fmax);
            project(axis, box_corners, bmin, bmax);
            const f32 hi = fmax > bmax ? fmax : bmax;
            const f32 lo = fmin < bmin ? fmin : bmin;
            // The joint interval exceeds the sum of both lengths only when there is a gap: [0, 2]
            // and [3, 4] span 4 against 2 + 1 = 3. Intervals that just touch count as
            // intersecting.
            if (hi - lo > (fmax - fmin) + (bmax - bmin)) {
                lua_pushboolean(state, 0);
                return 1;
            }
        }
    }
    lua_pushboolean(state, 1);
    return 1;
}

// The result keeps the axes of the first box and grows to enclose the corners of all of them, so
// the order of the arguments affects its orientation and size.
int merge_boxes(lua_State *state)
{
    const MathArguments a = arguments(state, "merge_boxes");
    Matrix4x4 pose = a.read_matrix4x4(1);
    const Matrix4x4 inverse = Matrix4x4::inverse(pose);
    // The bounds start inverted so that the first corner replaces both.
    f32 lo[3] = {FLOAT_LIMIT, FLOAT_LIMIT, FLOAT_LIMIT};
    f32 hi[3] = {-FLOAT_LIMIT, -FLOAT_LIMIT, -FLOAT_LIMIT};
    const i32 top = a.count();
    // Starts at 1 again, so the first box's own corners are included; a trailing pose without
    // extents is ignored.
    for (i32 k = 1; k + 1 <= top; k += 2) {
        const Matrix4x4 box_pose = a.read_matrix4x4(k);
        const Vector3 e = a.read_vector3(k + 1);
        for (int c = 0; c < 8; ++c) {
            const Vector3 p = transform_point(inverse, box_corner(box_pose, e, c));
            const f32 v[3] = {p.x, p.y, p.z};
            for (int i = 0; i < 3; ++i) {
                lo[i] = v[i] < lo[i] ? v[i] : lo[i];
                hi[i] = v[i] > hi[i] ? v[i] : hi[i];
            }
        }
    }
    f32 centre[3], half[3];
    for (int i = 0; i < 3; ++i) {
        // For example, lo = -1 and hi = 5 give a centre of 2 and a half extent of 3.
        centre[i] = (lo[i] + hi[i]) * 0.5f;
        half[i] = (hi[i] - lo[i]) * 0.5f;
    }
    // Carries the centre from the first box's space back through its pose. Only row 3 is written,
    // so the axis rows read here stay unchanged throughout the loop.
    for (int c = 0; c < 3; ++c)
        pose.m[12 + c] = pose.m[12 + c] + centre[0] * pose.m[c] + centre[1] * pose.m[4 + c] + centre[2] * pose.m[8 + c];
    push_temp_matrix4x4(state, pose);
    push_temp_vector3(state, {half[0], half[1], half[2]});
    return 2;
}

// The whole array is handed to registration, so a function listed here becomes callable from
// scripts under the given name.
const ScriptFunctionEntry FUNCTIONS[] = {
    {"ray_box_intersection", ray_box_intersection},
    {"point_in_box", point_in_box},
    {"box_in_frustum", box_in_frustum},
    {"box_intersects_frustum", box_intersects_frustum},
    {"merge_boxes", merge_boxes},
    {"random", random},
    {"next_random", next_random},
    {"is_valid", is_valid},
};

} // namespace math_module

void register_math_module(lua_State *state)
{
    register_script_functions(state, math_module::MODULE, math_module::FUNCTIONS);
}

} // namespace ironfern
