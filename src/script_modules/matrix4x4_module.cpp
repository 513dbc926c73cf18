// The signed scale of a pose is (s * |row 0|, s * |row 1|, s * |row 2|) with s = -1 when the determinant is negative:
// a mirrored pose reports all three axes negative, which is what lerp and set_scale undo and redo.
#include "script_modules/matrix4x4_module.h"

#include "script/lua_stack.h"
#include "script/math_script_boxes.h"
#include "script/math_script_types.h"
#include "script/script_registration.h"

#include <cmath>
#include <cstdio>
#include <lua.hpp>

namespace ironfern {

namespace matrix4x4_module {

constexpr const char *MODULE = "Matrix4x4";

// Pairs the state with the names that argument errors quote, so a binding that reads arguments
// passes the name scripts know it by.
MathArguments arguments(lua_State *state, const char *function)
{
    return {state, MODULE, function};
}

// Returns the Lua result count, which lets a binding end in `return push(...)` with the new
// temporary as its one result.
int push(lua_State *state, const Matrix4x4 &m)
{
    push_temp_matrix4x4(state, m);
    return 1;
}

Vector3 row_of(const f32 *m, int row)
{
    return {m[4 * row], m[4 * row + 1], m[4 * row + 2]};
}

// The row's fourth element keeps its old value: matrices that start as identity keep 0, 0, 0, 1 in
// the last column, while the in-place setters leave whatever the script's matrix held there.
void set_row(f32 *m, int row, const Vector3 &v)
{
    m[4 * row] = v.x;
    m[4 * row + 1] = v.y;
    m[4 * row + 2] = v.z;
}

f32 row_length(const f32 *m, int row)
{
    const f32 *r = m + 4 * row;
    return std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
}

// Laplace expansion by the 2x2 minors of rows 0-1 against rows 2-3: all 16 elements take part.
f32 determinant(const f32 *m)
{
    // s0 to s5 are the minors of rows 0-1 for the column pairs 01, 02, 03, 12, 13, 23, and c0 to
    // c5 those of rows 2-3 for the same pairs in the same order.
    const f32 s0 = m[0] * m[5] - m[1] * m[4];
    const f32 s1 = m[0] * m[6] - m[2] * m[4];
    const f32 s2 = m[0] * m[7] - m[3] * m[4];
    const f32 s3 = m[1] * m[6] - m[2] * m[5];
    const f32 s4 = m[1] * m[7] - m[3] * m[5];
    const f32 s5 = m[2] * m[7] - m[3] * m[6];
    const f32 c5 = m[10] * m[15] - m[11] * m[14];
    const f32 c4 = m[9] * m[15] - m[11] * m[13];
    const f32 c3 = m[9] * m[14] - m[10] * m[13];
    const f32 c2 = m[8] * m[15] - m[11] * m[12];
    const f32 c1 = m[8] * m[14] - m[10] * m[12];
    const f32 c0 = m[8] * m[13] - m[9] * m[12];
    // Each sN meets c(5-N), the minor over the two columns it leaves out. With a last column of 0,
    // 0, 0, 1 the minors s2, s4 and s5 vanish and the 3x3 determinant remains: a diagonal of 2, 3,
    // 4 gives s0 * c5 = 6 * 4 = 24.
    return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
}

// A determinant of 0 or NaN counts as positive. Rows (2, 0, 0), (0, 3, 0), (0, 0, -4) have
// determinant -24 and give (-2, -3, -4), so the result does not tell which axis was mirrored.
Vector3 signed_scale(const f32 *m)
{
    const f32 sign = determinant(m) < 0.0f ? -1.0f : 1.0f;
    return {sign * row_length(m, 0), sign * row_length(m, 1), sign * row_length(m, 2)};
}

// Rows 0-2 from a quaternion's rotation rows with a fourth column of 0; row 3 untouched.
void set_rotation_rows(f32 *m, const Quaternion &q)
{
    Vector3 rows[3];
    quaternion_rotation_rows(q, rows);
    for (int i = 0; i < 3; ++i) {
        set_row(m, i, rows[i]);
        m[4 * i + 3] = 0.0f;
    }
}

// The rotation the physics layer makes of rows 0-2 read as the columns of its 3x3 matrix (Shoemake's method with
// the positive-w trace branch). A NaN matrix fits no branch and gives (0, 0, 0, 0), which no pose test accepts.
Quaternion physics_rotation(const f32 *m)
{
    // c(r, k): element r of column k, which is element r of our row k.
    auto c = [m](int r, int k) { return m[4 * k + r]; };
    // For a rotation, trace + 1 is 4w², so h is 2w and s is 1 / (4w), which turns the differences
    // of opposite elements into x, y and z. In this branch h is at least 1, so the division is
    // well conditioned. The identity has trace 3, h = 2 and gives (0, 0, 0, 1).
    const f32 trace = c(0, 0) + c(1, 1) + c(2, 2);
    if (trace >= 0.0f) {
        const f32 h = std::sqrt(trace + 1.0f);
        const f32 s = 0.5f / h;
        return {(c(2, 1) - c(1, 2)) * s, (c(0, 2) - c(2, 0)) * s, (c(1, 0) - c(0, 1)) * s, 0.5f * h};
    }
    // With a negative trace w may be near 0, so the largest diagonal element picks the component
    // to divide by. A half turn about x has the diagonal 1, -1, -1: h = sqrt(1 + 2 + 1) = 2, and
    // the result is (1, 0, 0, 0).
    if (c(0, 0) > c(1, 1) && c(0, 0) > c(2, 2)) {
        const f32 h = std::sqrt(c(0, 0) - (c(1, 1) + c(2, 2)) + 1.0f);
        const f32 s = 0.5f / h;
        return {0.5f * h, (c(0, 1) + c(1, 0)) * s, (c(2, 0) + c(0, 2)) * s, (c(2, 1) - c(1, 2)) * s};
    }
    if (c(1, 1) > c(2, 2)) {
        const f32 h = std::sqrt(c(1, 1) - (c(2, 2) + c(0, 0)) + 1.0f);
        const f32 s = 0.5f / h;
        return {(c(0, 1) + c(1, 0)) * s, 0.5f * h, (c(1, 2) + c(2, 1)) * s, (c(0, 2) - c(2, 0)) * s};
    }
    // Ordinary numbers that get here always pass, ties included. It is a test and not a plain else
    // so that a NaN in c(2, 2) falls through to the zero quaternion.
    if (c(2, 2) >= c(0, 0) && c(2, 2) >= c(1, 1)) {
        const f32 h = std::sqrt(c(2, 2) - (c(0, 0) + c(1, 1)) + 1.0f);
        const f32 s = 0.5f / h;
        return {(c(2, 0) + c(0, 2)) * s, (c(1, 2) + c(2, 1)) * s, 0.5f * h, (c(1, 0) - c(0, 1)) * s};
    }
    return {0.0f, 0.0f, 0.0f, 0.0f};
}

bool finite(f32 x)
{
    return std::isfinite(x);
}

int construct(lua_State *state)
{
    const MathArguments a = arguments(state, "__call");
    Matrix4x4 m = Matrix4x4::identity();
    // Numbers start at argument 2 because __call passes the called table as argument 1: row 0
    // comes from 2 to 4 and row 3 from 11 to 13. Missing numbers overwrite the identity with
    // zeros, so a call without numbers does not give the identity.
    for (int row = 0; row < 4; ++row)
        set_row(m.m, row, {a.number(2 + 3 * row), a.number(3 + 3 * row), a.number(4 + 3 * row)});
    return push(state, m);
}

int from_elements(lua_State *state)
{
    const MathArguments a = arguments(state, "from_elements");
    Matrix4x4 m = Matrix4x4::identity();
    // A plain function call has no leading table, so the rows start one argument earlier than in
    // construct. The twelve numbers are in the order to_elements returns them.
    for (int row = 0; row < 4; ++row)
        set_row(m.m, row, {a.number(1 + 3 * row), a.number(2 + 3 * row), a.number(3 + 3 * row)});
    return push(state, m);
}

int zero(lua_State *state)
{
    return push(state, Matrix4x4{});
}

int identity(lua_State *state)
{
    return push(state, Matrix4x4::identity());
}

int from_translation(lua_State *state)
{
    Matrix4x4 m = Matrix4x4::identity();
    set_row(m.m, 3, arguments(state, "from_translation").read_vector3(1));
    return push(state, m);
}

int from_quaternion(lua_State *state)
{
    Matrix4x4 m = Matrix4x4::identity();
    set_rotation_rows(m.m, arguments(state, "from_quaternion").read_quaternion(1));
    return push(state, m);
}

int from_quaternion_position(lua_State *state)
{
    const MathArguments a = arguments(state, "from_quaternion_position");
    Matrix4x4 m = Matrix4x4::identity();
    set_rotation_rows(m.m, a.read_quaternion(1));
    set_row(m.m, 3, a.read_vector3(2));
    return push(state, m);
}

int from_axes(lua_State *state)
{
    const MathArguments a = arguments(state, "from_axes");
    Matrix4x4 m = Matrix4x4::identity();
    // Arguments 1 to 4 become rows 0 to 3, which makes the fourth vector the translation.
    for (int row = 0; row < 4; ++row)
        set_row(m.m, row, a.read_vector3(row + 1));
    return push(state, m);
}

int to_elements(lua_State *state)
{
    const f32 *m = arguments(state, "to_elements").matrix4x4(1);
    // The fourth column is dropped, so a matrix whose last column is not 0, 0, 0, 1 does not
    // survive a trip through from_elements. The twelve results fit the 20 free stack slots Lua
    // grants a C function, hence no lua_checkstack.
    for (int row = 0; row < 4; ++row) {
        for (int c = 0; c < 3; ++c)
            lua_pushnumber(state, m[4 * row + c]);
    }
    return 12;
}

int to_string(lua_State *state)
{
    const f32 *m = arguments(state, "to_string").matrix4x4(1);
    static constexpr char names[] = {'x', 'y', 'z', 't'};
    // Four lines of three numbers of at most 15 characters each.
    char text[256];
    int used = 0;
    for (int row = 0; row < 4; ++row) {
        // Nine significant digits are enough to read the same f32 back. A line takes at most 5 + 3
        // * 15 + 2 * 2 + 2 = 56 characters, four take 224, so `used` stays below the buffer size
        // and the unsigned subtraction cannot wrap.
        used += std::snprintf(text + used, sizeof text - size_t(used), "%c = [%.9g, %.9g, %.9g]\n", names[row],
                              f64(m[4 * row]), f64(m[4 * row + 1]), f64(m[4 * row + 2]));
    }
    lua_pushstring(state, text);
    return 1;
}

int multiply(lua_State *state)
{
    const MathArguments a = arguments(state, "multiply");
    const f32 *x = a.matrix4x4(1);
    const f32 *y = a.matrix4x4(2);
    Matrix4x4 r;
    // Points are row vectors, so the product applies the first matrix first: p * (x * y) = (p * x)
    // * y. Writing to a separate r keeps both inputs intact while they are still being read, even
    // when they are the same matrix.
    for (int row = 0; row < 4; ++row) {
        for (int c = 0; c < 4; ++c) {
            f32 sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += x[4 * row + k] * y[4 * k + c];
            r.m[4 * row + c] = sum;
        }
    }
    return push(state, r);
}

int inverse(lua_State *state)
{
    return push(state, Matrix4x4::inverse(arguments(state, "inverse").read_matrix4x4(1)));
}

int element(lua_State *state)
{
    const MathArguments a = arguments(state, "element");
    const f32 *m = a.matrix4x4(1);
    // index turns the script's 1..4 into 0..3: element(m, 4, 1) reads m[12], the x of the
    // translation. Column 4 can be reached here, unlike through the axis functions.
    const i32 row = a.index(2, 4);
    lua_pushnumber(state, m[4 * row + a.index(3, 4)]);
    return 1;
}

int set_element(lua_State *state)
{
    const MathArguments a = arguments(state, "set_element");
    f32 *m = a.matrix4x4(1);
    const i32 row = a.index(2, 4);
    // Writes straight into the script's matrix. The column and the number are read before the
    // store, so an argument error leaves the matrix unchanged.
    m[4 * row + a.index(3, 4)] = a.number(4);
    return 0;
}

int axis(lua_State *state)
{
    const MathArguments a = arguments(state, "axis");
    const f32 *m = a.matrix4x4(1);
    push_temp_vector3(state, row_of(m, a.index(2, 4)));
    return 1;
}

int set_axis(lua_State *state)
{
    const MathArguments a = arguments(state, "set_axis");
    f32 *m = a.matrix4x4(1);
    const i32 row = a.index(2, 4);
    // Index 4 replaces the translation. The vector is read in full before set_row writes, so a
    // wrong argument cannot leave the row half changed.
    set_row(m, row, a.read_vector3(3));
    return 0;
}

// x, y, z, right, forward, up and translation read one row; their setters write it. NAME picks the name errors use.
constexpr const char *ROW_GETTERS[] = {"x", "y", "z", "translation", "right", "forward", "up"};
// Must stay parallel to ROW_GETTERS, since one NAME indexes both tables: entry 5 is forward in
// each. A slip here would not move data, but errors would quote the wrong function.
constexpr const char *ROW_SETTERS[] = {"set_x",     "set_y",       "set_z", "set_translation",
                                       "set_right", "set_forward", "set_up"};

// Row and name are template parameters because a bare C function handed to Lua carries no data of
// its own; each pair gives a separate function for the table below.
template <int ROW, int NAME> int get_row(lua_State *state)
{
    push_temp_vector3(state, row_of(arguments(state, ROW_GETTERS[NAME]).matrix4x4(1), ROW));
    return 1;
}

template <int ROW, int NAME> int put_row(lua_State *state)
{
    const MathArguments a = arguments(state, ROW_SETTERS[NAME]);
    f32 *m = a.matrix4x4(1);
    set_row(m, ROW, a.read_vector3(2));
    return 0;
}

// The matrix is passed on as it is, without the flip of mirrored poses that lerp gets from
// pose_rotation.
int rotation(lua_State *state)
{
    push_temp_quaternion(state, Matrix4x4::rotation(arguments(state, "rotation").read_matrix4x4(1)));
    return 1;
}

int set_rotation(lua_State *state)
{
    const MathArguments a = arguments(state, "set_rotation");
    f32 *m = a.matrix4x4(1);
    // The rotation rows replace the old ones together with any scale in them, so a script that
    // wants both must set the scale after the rotation. The translation is kept.
    set_rotation_rows(m, a.read_quaternion(2));
    // set_rotation_rows has cleared m[3], m[7] and m[11]; this completes the last column to 0, 0,
    // 0, 1 even when the matrix started as zero.
    m[15] = 1.0f;
    return 0;
}

int scale(lua_State *state)
{
    push_temp_vector3(state, signed_scale(arguments(state, "scale").matrix4x4(1)));
    return 1;
}

int set_scale(lua_State *state)
{
    const MathArguments a = arguments(state, "set_scale");
    f32 *m = a.matrix4x4(1);
    const Vector3 s = a.read_vector3(2);
    // Taken before any row changes, so the factors are relative to the scale that signed_scale
    // would report now.
    const f32 sign = determinant(m) < 0.0f ? -1.0f : 1.0f;
    const f32 wanted[3] = {s.x, s.y, s.z};
    f32 factor[3];
    // The target is absolute: a row of length 2 with a wanted 1 gets the factor 0.5. Setting (1,
    // 1, 1) on a mirrored pose gives negative factors, which flip the three axes and undo the
    // mirroring. Rows 0-2 must not have zero length, as each length is a divisor.
    for (int row = 0; row < 3; ++row)
        factor[row] = wanted[row] / (sign * row_length(m, row));
    for (int row = 0; row < 3; ++row) {
        for (int c = 0; c < 3; ++c)
            m[4 * row + c] *= factor[row];
    }
    return 0;
}

// Sums v.x * row 0, v.y * row 1 and v.z * row 2; the fourth column takes no part and there is no
// divide by w. With identity axes and translation (5, 0, 0), the point (1, 2, 3) becomes (6, 2,
// 3), or stays (1, 2, 3) without translation.
Vector3 transform_point(const f32 *m, const Vector3 &v, bool with_translation)
{
    Vector3 r = {v.x * m[0] + v.y * m[4] + v.z * m[8], v.x * m[1] + v.y * m[5] + v.z * m[9],
                 v.x * m[2] + v.y * m[6] + v.z * m[10]};
    if (with_translation) {
        r.x += m[12];
        r.y += m[13];
        r.z += m[14];
    }
    return r;
}

int transform(lua_State *state)
{
    const MathArguments a = arguments(state, "transform");
    const f32 *m = a.matrix4x4(1);
    push_temp_vector3(state, transform_point(m, a.read_vector3(2), true));
    return 1;
}

int transform_without_translation(lua_State *state)
{
    const MathArguments a = arguments(state, "transform_without_translation");
    const f32 *m = a.matrix4x4(1);
    push_temp_vector3(state, transform_point(m, a.read_vector3(2), false));
    return 1;
}

int copy(lua_State *state)
{
    const Matrix4x4 m = arguments(state, "copy").read_matrix4x4(1);
    // Null is turned into a Lua error here, because a null light userdata would reach the script
    // looking like a value.
    void *p = temp_matrix4x4(state, m);
    if (!p)
        return luaL_error(state, "no memory left for temporary math values");
    lua_pushlightuserdata(state, p);
    return 1;
}

int equal(lua_State *state)
{
    const MathArguments a = arguments(state, "equal");
    // The fourth column is compared too, so two matrices with the same to_elements output can
    // still be unequal.
    lua_pushboolean(state, floats_equal(a.matrix4x4(1), a.matrix4x4(2), 16));
    return 1;
}

// The rotation of a pose with a negative determinant is taken from the pose with its axes flipped back.
Quaternion pose_rotation(const Matrix4x4 &m)
{
    // Negating three rows changes the sign of the determinant, which leaves a proper rotation. The
    // rows (1, 0, 0), (0, 1, 0), (0, 0, -1) become (-1, 0, 0), (0, -1, 0), (0, 0, 1), a half turn
    // about z, and the negative signed scale restores the original.
    if (determinant(m.m) >= 0.0f)
        return Matrix4x4::rotation(m);
    Matrix4x4 flipped = m;
    for (int row = 0; row < 3; ++row) {
        for (int c = 0; c < 3; ++c)
            flipped.m[4 * row + c] = -flipped.m[4 * row + c];
    }
    return Matrix4x4::rotation(flipped);
}

int lerp(lua_State *state)
{
    const MathArguments a = arguments(state, "lerp");
    const Matrix4x4 from = a.read_matrix4x4(1);
    const Matrix4x4 to = a.read_matrix4x4(2);
    const f32 t = a.number(3);
    const Vector3 from_scale = signed_scale(from.m);
    const Vector3 to_scale = signed_scale(to.m);
    // A mirrored pose cannot be blended with an unmirrored one through a rotation: keep the first.
    const f32 mirror_test = from_scale.x * to_scale.x;
    // The three signed scales of a pose share one sign, so the x product alone shows whether just
    // one pose is mirrored. The self-comparison catches NaN. The first pose is returned whatever t
    // is, even at 1.
    if (mirror_test < 0.0f || mirror_test != mirror_test)
        return push(state, from);
    Matrix4x4 r = Matrix4x4::identity();
    set_rotation_rows(r.m, quaternion_nlerp(pose_rotation(from), pose_rotation(to), t));
    const Vector3 p = row_of(from.m, 3);
    const Vector3 q = row_of(to.m, 3);
    // This form gives exactly p at t = 0 and q at t = 1 for finite positions. t is not clamped
    // here: from 0 to 8, a t of 0.25 gives 2 and a t of 1.5 gives 12.
    set_row(r.m, 3, {(1.0f - t) * p.x + t * q.x, (1.0f - t) * p.y + t * q.y, (1.0f - t) * p.z + t * q.z});
    r.m[15] = 1.0f;
    const f32 sign = determinant(r.m) >= 0.0f ? 1.0f : -1.0f;
    const f32 s_from[3] = {from_scale.x, from_scale.y, from_scale.z};
    const f32 s_to[3] = {to_scale.x, to_scale.y, to_scale.z};
    for (int row = 0; row < 3; ++row) {
        // Dividing by the row's present length makes the blended scale absolute: 2 and 4 at t =
        // 0.5 give a row of length 3. Two mirrored poses, say -2 and -4, give -3, and the negative
        // factor puts back the mirroring that pose_rotation removed.
        const f32 factor = ((1.0f - t) * s_from[row] + t * s_to[row]) / (sign * row_length(r.m, row));
        for (int c = 0; c < 3; ++c)
            r.m[4 * row + c] *= factor;
    }
    return push(state, r);
}

int is_valid(lua_State *state)
{
    lua_pushboolean(state, floats_valid(arguments(state, "is_valid").matrix4x4(1), 16));
    return 1;
}

int is_valid_for_physics(lua_State *state)
{
    // A local copy, because the normalisation below overwrites the rows and a query must not
    // change the script's matrix.
    Matrix4x4 m = arguments(state, "is_valid_for_physics").read_matrix4x4(1);
    const f32 sign = determinant(m.m) < 0.0f ? -1.0f : 1.0f;
    f32 divisor[3];
    for (int row = 0; row < 3; ++row)
        divisor[row] = sign * row_length(m.m, row);
    // Removes scale and mirroring, so neither makes a pose invalid by itself. A zero row becomes 0
    // / 0 = NaN and leads to a NaN or zero quaternion, both of which the final test refuses.
    for (int row = 0; row < 3; ++row) {
        for (int c = 0; c < 3; ++c)
            m.m[4 * row + c] /= divisor[row];
    }
    const Quaternion q = physics_rotation(m.m);
    const f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Skewed axes show up as a quaternion that is not of unit length. With rows 0 and 1 both (1,
    // 0, 0) and row 2 (0, 0, 1), the trace is 2 and the quaternion about (0, 0, -0.289, 0.866), of
    // length 0.913, so the pose is refused.
    const bool valid = finite(m.m[12]) && finite(m.m[13]) && finite(m.m[14]) && finite(q.x) && finite(q.y) &&
                       finite(q.z) && finite(q.w) && std::fabs(length - 1.0f) < 1e-4f;
    lua_pushboolean(state, valid);
    return 1;
}


// Row accessors give their row first and the index of their error name second: forward is
// get_row<1, 5>, row 1 with ROW_GETTERS[5]. The axis pairs x/right, y/forward and z/up therefore
// share a row.
const ScriptFunctionEntry FUNCTIONS[] = {
    {"zero", zero},
    {"identity", identity},
    {"from_translation", from_translation},
    {"from_quaternion", from_quaternion},
    {"from_quaternion_position", from_quaternion_position},
    {"from_elements", from_elements},
    {"from_axes", from_axes},
    {"to_elements", to_elements},
    {"to_string", to_string},
    {"multiply", multiply},
    {"inverse", inverse},
    {"element", element},
    {"set_element", set_element},
    {"axis", axis},
    {"set_axis", set_axis},
    {"translation", get_row<3, 3>},
    {"set_translation", put_row<3, 3>},
    {"rotation", rotation},
    {"set_rotation", set_rotation},
    {"scale", scale},
    {"set_scale", set_scale},
    {"x", get_row<0, 0>},
    {"y", get_row<1, 1>},
    {"z", get_row<2, 2>},
    {"set_x", put_row<0, 0>},
    {"set_y", put_row<1, 1>},
    {"set_z", put_row<2, 2>},
    {"forward", get_row<1, 5>},
    {"up", get_row<2, 6>},
    {"right", get_row<0, 4>},
    {"set_forward", put_row<1, 5>},
    {"set_up", put_row<2, 6>},
    {"set_right", put_row<0, 4>},
    {"transform", transform},
    {"transform_without_translation", transform_without_translation},
    {"copy", copy},
    {"equal", equal},
    {"lerp", lerp},
    {"is_valid", is_valid},
    {"is_valid_for_physics", is_valid_for_physics},
};

} // namespace matrix4x4_module

void register_matrix4x4_module(lua_State *state)
{
    namespace m = matrix4x4_module;
    // This slot is what lets a script write Matrix4x4(...); FUNCTIONS holds plain named functions,
    // so the constructor needs its own call.
    register_script_metamethod(state, m::MODULE, "__call", m::construct);
    register_matrix4x4_box_module(state);
    register_script_functions(state, m::MODULE, m::FUNCTIONS);
}

} // namespace ironfern
