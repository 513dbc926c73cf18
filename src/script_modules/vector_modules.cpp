// One implementation for the three vector modules, instantiated per component count; the registration tables below
// keep each module's own function list and order.
#include "script_modules/vector_modules.h"

#include "script/math_script_boxes.h"
#include "script/math_script_types.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cmath>
#include <lua.hpp>

namespace ironfern {

namespace vector_modules {

// Ties a component count to its script module name and value tag. The general template has no
// body, so using a count other than 2, 3 or 4 fails to compile.
template <u32 N> struct VectorKind;
template <> struct VectorKind<2> {
    static constexpr const char *module = "Vector2";
    static constexpr u32 tag = VECTOR2_TAG;
};
template <> struct VectorKind<3> {
    static constexpr const char *module = "Vector3";
    static constexpr u32 tag = VECTOR3_TAG;
};
template <> struct VectorKind<4> {
    static constexpr const char *module = "Vector4";
    static constexpr u32 tag = VECTOR4_TAG;
};

// Bundles the Lua state with the module and function names, so that each argument read knows which
// script call it belongs to.
template <u32 N> MathArguments arguments(lua_State *state, const char *function)
{
    return {state, VectorKind<N>::module, function};
}

// Picks the accessor at compile time from the component count. The pointer is not const because
// set_element, set_component and set_all write through it; the other functions only read.
template <u32 N> f32 *vector_at(const MathArguments &a, i32 i)
{
    if constexpr (N == 2)
        return a.vector2(i);
    else if constexpr (N == 3)
        return a.vector3(i);
    else
        return a.vector4(i);
}

// v must hold at least N floats. Returns 1, the number of Lua results, so callers can return it
// directly.
template <u32 N> int push_vector(lua_State *state, const f32 *v)
{
    push_math_temp(state, VectorKind<N>::tag, v, N);
    return 1;
}

// Square root of the sum of squares: {3, 4} gives 9 + 16 = 25, then 5. Components beyond about
// 1.8e19 overflow the f32 sum, and the length becomes infinity.
template <u32 N> f32 length_of(const f32 *v)
{
    f32 sum = 0.0f;
    for (u32 i = 0; i < N; ++i)
        sum += v[i] * v[i];
    return std::sqrt(sum);
}

// Components from stack positions first .. first + N - 1, missing ones 0.
template <u32 N> void read_numbers(const MathArguments &a, i32 first, f32 *out_v)
{
    for (u32 i = 0; i < N; ++i)
        out_v[i] = a.number(first + i32(i));
}

template <u32 N> int construct(lua_State *state)
{
    // Runs as the module's __call metamethod, so Lua puts the called table at position 1 and the
    // components start at 2. Vector3(1, 2) therefore gives {1, 2, 0}.
    f32 r[N];
    read_numbers<N>(arguments<N>(state, "__call"), 2, r);
    return push_vector<N>(state, r);
}

template <u32 N> int zero(lua_State *state)
{
    // Four zeros serve all three sizes; push_vector passes on N, so the smaller vectors use only
    // the front of the array.
    const f32 r[4] = {};
    return push_vector<N>(state, r);
}

template <u32 N> int equal(lua_State *state)
{
    const MathArguments a = arguments<N>(state, "equal");
    lua_pushboolean(state, floats_equal(vector_at<N>(a, 1), vector_at<N>(a, 2), N));
    return 1;
}

template <u32 N> int to_string(lua_State *state)
{
    push_float_tuple_text(state, vector_at<N>(arguments<N>(state, "to_string"), 1), N);
    return 1;
}

template <u32 N> int is_valid(lua_State *state)
{
    lua_pushboolean(state, floats_valid(vector_at<N>(arguments<N>(state, "is_valid"), 1), N));
    return 1;
}

// The order must match the names array in elementwise, which is indexed by the enum value; a
// mismatch would put the wrong function name on the call's arguments.
enum class Elementwise { Add, Subtract, Multiply, Divide, Min, Max };

// One body for six script functions. OP is a template argument because Lua needs a separate plain
// function pointer for each of them.
template <u32 N, Elementwise OP> int elementwise(lua_State *state)
{
    static constexpr const char *names[] = {"add", "subtract", "multiply_elements", "divide_elements", "min", "max"};
    const MathArguments a = arguments<N>(state, names[int(OP)]);
    const f32 *x = vector_at<N>(a, 1);
    const f32 *y = vector_at<N>(a, 2);
    f32 r[N];
    for (u32 i = 0; i < N; ++i) {
        switch (OP) {
        case Elementwise::Add: r[i] = x[i] + y[i]; break;
        case Elementwise::Subtract: r[i] = x[i] - y[i]; break;
        case Elementwise::Multiply: r[i] = x[i] * y[i]; break;
        // No test for zero: by IEEE rules 1 / 0 gives infinity and 0 / 0 gives NaN, per component.
        case Elementwise::Divide: r[i] = x[i] / y[i]; break;
        // The other's component only when the comparison holds, so a NaN in b never wins.
        case Elementwise::Min: r[i] = y[i] < x[i] ? y[i] : x[i]; break;
        // Ties and failed comparisons keep x, as in Min, so a NaN already in x stays in the
        // result.
        case Elementwise::Max: r[i] = y[i] > x[i] ? y[i] : x[i]; break;
        }
    }
    return push_vector<N>(state, r);
}

// The vector must come first and the number second; there is no swapped form.
template <u32 N> int multiply(lua_State *state)
{
    const MathArguments a = arguments<N>(state, "multiply");
    const f32 *v = vector_at<N>(a, 1);
    const f32 s = a.number(2);
    f32 r[N];
    for (u32 i = 0; i < N; ++i)
        r[i] = v[i] * s;
    return push_vector<N>(state, r);
}

template <u32 N> int divide(lua_State *state)
{
    const MathArguments a = arguments<N>(state, "divide");
    const f32 *v = vector_at<N>(a, 1);
    // One division and N multiplications, so the last bit can differ from dividing each component.
    // A divisor of 0 makes inv infinite: {1, 0} becomes {infinity, NaN}, because 0 times infinity
    // is NaN.
    const f32 inv = 1.0f / a.number(2);
    f32 r[N];
    for (u32 i = 0; i < N; ++i)
        r[i] = v[i] * inv;
    return push_vector<N>(state, r);
}

template <u32 N> int element(lua_State *state)
{
    const MathArguments a = arguments<N>(state, "element");
    const f32 *v = vector_at<N>(a, 1);
    // index gets N as its bound, and its result is used directly as a C++ array position.
    lua_pushnumber(state, v[a.index(2, N)]);
    return 1;
}

template <u32 N> int set_element(lua_State *state)
{
    const MathArguments a = arguments<N>(state, "set_element");
    f32 *v = vector_at<N>(a, 1);
    // Changes the script's vector in place and returns nothing. Since C++17 the right side of an
    // assignment is evaluated first, so the number in argument 3 is read before the index in
    // argument 2.
    v[a.index(2, N)] = a.number(3);
    return 0;
}

// Both name lists are indexed by component number, so their order must stay x, y, z, w.
constexpr const char *COMPONENT_NAMES[] = {"x", "y", "z", "w"};
constexpr const char *SETTER_NAMES[] = {"set_x", "set_y", "set_z", "set_w"};

// C must be below N, or the read would pass the end of the vector. Nothing here checks that; the
// tables below keep to it, with Vector2 stopping at y and Vector3 at z.
template <u32 N, u32 C> int component(lua_State *state)
{
    lua_pushnumber(state, vector_at<N>(arguments<N>(state, COMPONENT_NAMES[C]), 1)[C]);
    return 1;
}

template <u32 N, u32 C> int set_component(lua_State *state)
{
    const MathArguments a = arguments<N>(state, SETTER_NAMES[C]);
    // As in set_element, the number is read before the vector.
    vector_at<N>(a, 1)[C] = a.number(2);
    return 0;
}

template <u32 N> int to_elements(lua_State *state)
{
    const f32 *v = vector_at<N>(arguments<N>(state, "to_elements"), 1);
    for (u32 i = 0; i < N; ++i)
        lua_pushnumber(state, v[i]);
    // Returns N separate results rather than a table, so a script can write local x, y, z =
    // Vector3.to_elements(v). Lua guarantees a C function 20 free stack slots, so at most four
    // pushes need no lua_checkstack.
    return N;
}

// set_xy, set_xyz, set_xyzw: every component from arguments 2 onward.
template <u32 N> int set_all(lua_State *state)
{
    // Indexed by component count; the two empty entries only fill slots 0 and 1, which no
    // instantiation uses.
    static constexpr const char *names[] = {"", "", "set_xy", "set_xyz", "set_xyzw"};
    const MathArguments a = arguments<N>(state, names[N]);
    f32 *v = vector_at<N>(a, 1);
    // Writes straight into the script's vector. A missing number is stored as 0 and does not keep
    // the old component: set_xyz(v, 5) leaves {5, 0, 0}.
    read_numbers<N>(a, 2, v);
    return 0;
}

template <u32 N> int length(lua_State *state)
{
    lua_pushnumber(state, length_of<N>(vector_at<N>(arguments<N>(state, "length"), 1)));
    return 1;
}

template <u32 N> int normalize(lua_State *state)
{
    // The result goes to a separate array, so the argument keeps its length and a new vector is
    // returned.
    f32 r[N];
    normalize_floats(vector_at<N>(arguments<N>(state, "normalize"), 1), N, r);
    return push_vector<N>(state, r);
}

template <u32 N> int dot(lua_State *state)
{
    const MathArguments a = arguments<N>(state, "dot");
    const f32 *x = vector_at<N>(a, 1);
    const f32 *y = vector_at<N>(a, 2);
    f32 sum = 0.0f;
    for (u32 i = 0; i < N; ++i)
        sum += x[i] * y[i];
    lua_pushnumber(state, sum);
    return 1;
}

// Both variants share the sum of squared differences; the squared one skips the root, which is
// enough for comparing distances. From {0, 0} to {3, 4} they give 25 and 5.
template <u32 N, bool SQUARED> int distance(lua_State *state)
{
    const MathArguments a = arguments<N>(state, SQUARED ? "distance_squared" : "distance");
    const f32 *x = vector_at<N>(a, 1);
    const f32 *y = vector_at<N>(a, 2);
    f32 d[N];
    for (u32 i = 0; i < N; ++i)
        d[i] = x[i] - y[i];
    f32 sum = 0.0f;
    for (u32 i = 0; i < N; ++i)
        sum += d[i] * d[i];
    lua_pushnumber(state, SQUARED ? sum : std::sqrt(sum));
    return 1;
}

template <u32 N> int lerp(lua_State *state)
{
    const MathArguments a = arguments<N>(state, "lerp");
    const f32 *x = vector_at<N>(a, 1);
    const f32 *y = vector_at<N>(a, 2);
    const f32 t = a.number(3);
    f32 r[N];
    // Weighting both ends gives exactly x at t = 0 and y at t = 1 for finite values, where x + t *
    // (y - x) could miss y by rounding. t is not clamped: from 1 to 3 with t = 2 the result is -1
    // + 6 = 5.
    for (u32 i = 0; i < N; ++i)
        r[i] = (1.0f - t) * x[i] + t * y[i];
    return push_vector<N>(state, r);
}

// --- Vector3 only -------------------------------------------------------------------------------------------------

Vector3 cross_of(const Vector3 &a, const Vector3 &b)
{
    // The order of the operands matters, as swapping them flips the sign. {1, 0, 0} with {0, 1, 0}
    // gives {0, 0, 1}, so in script terms right cross forward is up.
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

int cross(lua_State *state)
{
    const MathArguments a = arguments<3>(state, "cross");
    push_temp_vector3(state, cross_of(a.read_vector3(1), a.read_vector3(2)));
    return 1;
}

int base(lua_State *state)
{
    // Axes are numbered 1 to 3 whatever the script index offset is. Any other number gives the
    // zero vector instead of an error.
    const i32 i = arguments<3>(state, "base").integer(1);
    Vector3 r = {0.0f, 0.0f, 0.0f};
    if (i == 1)
        r.x = 1.0f;
    else if (i == 2)
        r.y = 1.0f;
    else if (i == 3)
        r.z = 1.0f;
    push_temp_vector3(state, r);
    return 1;
}

// The direction is part of the type, so each one is its own Lua function without arguments. The
// parameters are ints because C++ before C++20 does not allow floats there.
template <int X, int Y, int Z> int direction(lua_State *state)
{
    push_temp_vector3(state, {f32(X), f32(Y), f32(Z)});
    return 1;
}

// Returns two vectors perpendicular to v and to each other, for a v of unit length. {0, 0, 1}
// gives {0, 1, 0} and {-1, 0, 0}.
int make_axes(lua_State *state)
{
    const Vector3 v = arguments<3>(state, "make_axes").read_vector3(1);
    // Cross with the world axis furthest from v, so T is never close to parallel with it.
    const bool steep = !(v.z > -0.5f && v.z < 0.5f);
    // The steep case is v cross {1, 0, 0}, the other {0, 0, 1} cross v, both written out without
    // their zero terms. A NaN in v.z fails both comparisons and so counts as steep.
    const Vector3 t = steep ? Vector3{0.0f, v.z, -v.y} : Vector3{-v.y, v.x, 0.0f};
    // t is already perpendicular to v by construction, so along is 0 apart from rounding; the next
    // line takes out what remains. That projection is only exact when v has length 1.
    const f32 along = v.x * t.x + v.y * t.y + v.z * t.z;
    const Vector3 flat = {t.x - v.x * along, t.y - v.y * along, t.z - v.z * along};
    const Vector3 first = normalize_vector3(flat);
    push_temp_vector3(state, first);
    // first has been normalized, but this vector takes its length from v: {0, 0, 2} gives {0, 1,
    // 0} and {-2, 0, 0}. v, first and this one form a right-handed set in that order.
    push_temp_vector3(state, cross_of(v, first));
    return 2;
}

template <u32 N> void register_functions(lua_State *state, const ScriptFunctionEntry *functions, u32 count)
{
    // Makes the module table itself callable, so a script builds a vector with Vector2(1, 2).
    register_script_metamethod(state, VectorKind<N>::module, "__call", construct<N>);
    register_script_functions(state, VectorKind<N>::module, functions, count);
}

// multiply and divide take a number as second argument, while the _elements versions take a second
// vector of the same size.
const ScriptFunctionEntry VECTOR2_FUNCTIONS[] = {
    {"equal", equal<2>},
    {"to_string", to_string<2>},
    {"add", elementwise<2, Elementwise::Add>},
    {"subtract", elementwise<2, Elementwise::Subtract>},
    {"multiply", multiply<2>},
    {"divide", divide<2>},
    {"multiply_elements", elementwise<2, Elementwise::Multiply>},
    {"divide_elements", elementwise<2, Elementwise::Divide>},
    {"zero", zero<2>},
    {"is_valid", is_valid<2>},
    {"element", element<2>},
    {"x", component<2, 0>},
    {"y", component<2, 1>},
    {"to_elements", to_elements<2>},
    {"set_element", set_element<2>},
    {"set_x", set_component<2, 0>},
    {"set_y", set_component<2, 1>},
    {"set_xy", set_all<2>},
    {"length", length<2>},
    {"normalize", normalize<2>},
    {"dot", dot<2>},
    {"distance", distance<2, false>},
    {"distance_squared", distance<2, true>},
    {"lerp", lerp<2>},
    {"min", elementwise<2, Elementwise::Min>},
    {"max", elementwise<2, Elementwise::Max>},
};

// Vector3's list stops before the deprecated names and continues after them.
const ScriptFunctionEntry VECTOR3_FUNCTIONS_BEFORE_DEPRECATED[] = {
    {"equal", equal<3>},
    {"to_string", to_string<3>},
    {"add", elementwise<3, Elementwise::Add>},
    {"subtract", elementwise<3, Elementwise::Subtract>},
    {"multiply", multiply<3>},
    {"divide", divide<3>},
    {"multiply_elements", elementwise<3, Elementwise::Multiply>},
    {"divide_elements", elementwise<3, Elementwise::Divide>},
    {"zero", zero<3>},
    {"base", base},
    {"right", direction<1, 0, 0>},
    {"forward", direction<0, 1, 0>},
    {"up", direction<0, 0, 1>},
    {"left", direction<-1, 0, 0>},
    {"backward", direction<0, -1, 0>},
    {"down", direction<0, 0, -1>},
};

const ScriptFunctionEntry VECTOR3_FUNCTIONS_AFTER_DEPRECATED[] = {
    {"element", element<3>},
    {"x", component<3, 0>},
    {"y", component<3, 1>},
    {"z", component<3, 2>},
    {"to_elements", to_elements<3>},
    {"set_element", set_element<3>},
    {"set_x", set_component<3, 0>},
    {"set_y", set_component<3, 1>},
    {"set_z", set_component<3, 2>},
    {"set_xyz", set_all<3>},
    {"length", length<3>},
    {"normalize", normalize<3>},
    {"dot", dot<3>},
    {"cross", cross},
    {"distance", distance<3, false>},
    {"distance_squared", distance<3, true>},
    {"lerp", lerp<3>},
    {"min", elementwise<3, Elementwise::Min>},
    {"max", elementwise<3, Elementwise::Max>},
    {"make_axes", make_axes},
    {"is_valid", is_valid<3>},
};

const ScriptFunctionEntry VECTOR4_FUNCTIONS[] = {
    {"equal", equal<4>},
    {"to_string", to_string<4>},
    {"zero", zero<4>},
    {"add", elementwise<4, Elementwise::Add>},
    {"subtract", elementwise<4, Elementwise::Subtract>},
    {"multiply", multiply<4>},
    {"divide", divide<4>},
    {"multiply_elements", elementwise<4, Elementwise::Multiply>},
    {"divide_elements", elementwise<4, Elementwise::Divide>},
    {"element", element<4>},
    {"x", component<4, 0>},
    {"y", component<4, 1>},
    {"z", component<4, 2>},
    {"w", component<4, 3>},
    {"to_elements", to_elements<4>},
    {"set_element", set_element<4>},
    {"set_x", set_component<4, 0>},
    {"set_y", set_component<4, 1>},
    {"set_z", set_component<4, 2>},
    {"set_w", set_component<4, 3>},
    {"set_xyzw", set_all<4>},
    {"length", length<4>},
    {"normalize", normalize<4>},
    {"dot", dot<4>},
    {"distance", distance<4, false>},
    {"distance_squared", distance<4, true>},
    {"lerp", lerp<4>},
    {"min", elementwise<4, Elementwise::Min>},
    {"max", elementwise<4, Elementwise::Max>},
    {"is_valid", is_valid<4>},
};

// Takes the array by reference, so passing a plain pointer fails to compile instead of giving a
// wrong count.
template <class T, u32 COUNT> constexpr u32 count_of(const T (&)[COUNT])
{
    return COUNT;
}

} // namespace vector_modules

void register_vector2_module(lua_State *state)
{
    namespace m = vector_modules;
    m::register_functions<2>(state, m::VECTOR2_FUNCTIONS, m::count_of(m::VECTOR2_FUNCTIONS));
    register_vector2_box_module(state);
}

void register_vector3_module(lua_State *state)
{
    namespace m = vector_modules;
    // Only this first part goes through register_functions, which also sets __call; the later part
    // is added directly, so the metamethod is set once.
    m::register_functions<3>(state, m::VECTOR3_FUNCTIONS_BEFORE_DEPRECATED,
                             m::count_of(m::VECTOR3_FUNCTIONS_BEFORE_DEPRECATED));
    // The deprecated names reuse the direction functions of their replacements: x_axis is right,
    // y_axis is forward and z_axis is up. They return the same vectors and differ only in the
    // message.
    register_script_deprecated_function(state, "Vector3", "x_axis", m::direction<1, 0, 0>,
                                        "Vector3.x_axis() is deprecated, use Vector3.right() instead.");
    register_script_deprecated_function(state, "Vector3", "y_axis", m::direction<0, 1, 0>,
                                        "Vector3.y_axis() is deprecated, use Vector3.forward() instead.");
    register_script_deprecated_function(state, "Vector3", "z_axis", m::direction<0, 0, 1>,
                                        "Vector3.z_axis() is deprecated, use Vector3.up() instead.");
    register_script_functions(state, "Vector3", m::VECTOR3_FUNCTIONS_AFTER_DEPRECATED);
    register_vector3_box_module(state);
}

void register_vector4_module(lua_State *state)
{
    namespace m = vector_modules;
    m::register_functions<4>(state, m::VECTOR4_FUNCTIONS, m::count_of(m::VECTOR4_FUNCTIONS));
    register_vector4_box_module(state);
}

} // namespace ironfern
