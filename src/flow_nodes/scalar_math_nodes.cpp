/*
 * Turns small functions over plain numbers into flow node evaluators and registers them under
 * their node type ids. The install function walks a table pairing ids with callbacks. An adapter
 * callback opens the node's slots through ValueNodeOffsets, reads the inputs, calls the function
 * bound to it as a template argument and writes the result to the slot after the inputs. Nodes
 * that do not fit an adapter have callbacks of their own. No state is kept here between
 * evaluations; only the random node touches shared state, the global random generator.
 */
#include "flow_nodes/scalar_math_nodes.h"

#include "flow/flow_node_registry.h"
#include "flow_nodes/value_node_slots.h"
#include "foundation/global_random_state.h"
#include "foundation/log.h"

#include <cmath>

namespace ironfern {

f32 flow_safe_divisor(f32 b)
{
    // NaN fails both comparisons and falls through unchanged, while -0 passes `b >= 0.0f` and so
    // gets the positive bound.
    if (b > -1e-13f && b < 1e-13f)
        return b >= 0.0f ? 1e-13f : -1e-13f;
    return b;
}

namespace scalar_math_nodes_detail {

struct Truncated {
    bool whole; // the value is its own answer: out of the i32 range, NaN or already whole
    f32 t;
};

Truncated truncated(f32 a)
{
    // Written as a negated range test so that NaN takes this branch too; converting NaN or an
    // out-of-range float to i32 is undefined. The upper bound is exclusive because 2147483648 is
    // one past the largest i32.
    if (!(a >= -2147483648.0f && a < 2147483648.0f))
        return {true, a};
    const f32 t = f32(i32(a));
    return {t == a, t};
}

} // namespace scalar_math_nodes_detail

f32 flow_ceil(f32 a)
{
    const scalar_math_nodes_detail::Truncated r = scalar_math_nodes_detail::truncated(a);
    // Returning a itself, not r.t, keeps the sign of -0, which truncation would lose.
    if (r.whole)
        return a;
    // Truncation moves toward zero, which is already the ceiling of a negative: -2.5 gives -2,
    // while 2.5 truncates to 2 and needs the added 1.
    return std::signbit(a) ? r.t : r.t + 1.0f;
}

f32 flow_floor(f32 a)
{
    const scalar_math_nodes_detail::Truncated r = scalar_math_nodes_detail::truncated(a);
    if (r.whole)
        return a;
    // The mirror of flow_ceil: 2.5 truncates to its floor 2, but -2.5 truncates to -2 and must go
    // one lower, to -3.
    return a < 0.0f ? r.t - 1.0f : r.t;
}

namespace scalar_math_nodes_detail {

using Binary = f32 (*)(f32, f32);
using Unary = f32 (*)(f32);
using Compare = bool (*)(f32, f32);
using Logic = bool (*)(u32, u32);

// F is a template argument, not a parameter, so every instantiation has the plain signature that
// the node table stores.
template <Binary F> void binary(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write(2, F(s.read<f32>(0), s.read<f32>(1)));
}

template <Unary F> void unary(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write(1, F(s.read<f32>(0)));
}

template <Compare F> void compare(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write_bool(2, F(s.read<f32>(0), s.read<f32>(1)));
}

// Passes the slots on as raw u32 words, leaving F to choose between testing for nonzero and
// comparing bits.
template <Logic F> void logic(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write_bool(2, F(s.read<u32>(0), s.read<u32>(1)));
}

f32 add(f32 a, f32 b)
{
    return a + b;
}
f32 subtract(f32 a, f32 b)
{
    return a - b;
}
f32 multiply(f32 a, f32 b)
{
    return a * b;
}
f32 divide(f32 a, f32 b)
{
    // Dividing 1 by 0 therefore gives about 1e13 instead of infinity.
    return a / flow_safe_divisor(b);
}
f32 modulo(f32 a, f32 b)
{
    // The result takes the sign of a, so -5.5 and 3 give -2.5; a zero b gives NaN.
    return std::fmod(a, b);
}
f32 power(f32 a, f32 b)
{
    return std::pow(a, b);
}
f32 maximum(f32 a, f32 b)
{
    // A comparison with NaN is false, so a is returned if either input is NaN: (1, NaN) gives 1
    // and (NaN, 1) gives NaN. minimum behaves alike.
    return b > a ? b : a;
}
f32 minimum(f32 a, f32 b)
{
    return b < a ? b : a;
}

f32 absolute(f32 a)
{
    return std::fabs(a);
}
f32 round_half_up(f32 a)
{
    // Halves go toward positive infinity: 2.5 gives 3, and -2.5 becomes floor(-2.0), which is -2.
    return flow_floor(a + 0.5f);
}
f32 fraction(f32 a)
{
    // Measured from the floor, so negative input gives a non-negative part: -1.25 - (-2) is 0.75.
    return a - flow_floor(a);
}
f32 sign(f32 a)
{
    return a > 0.0f ? 1.0f : a < 0.0f ? -1.0f : 0.0f;
}
f32 square_root(f32 a)
{
    return std::sqrt(a);
}
f32 square(f32 a)
{
    return a * a;
}
f32 sine(f32 a)
{
    return std::sin(a * FLOW_RADIANS_PER_DEGREE);
}
f32 cosine(f32 a)
{
    return std::cos(a * FLOW_RADIANS_PER_DEGREE);
}
f32 tangent(f32 a)
{
    return std::tan(a * FLOW_RADIANS_PER_DEGREE);
}
f32 arc_sine(f32 a)
{
    return std::asin(a) * FLOW_DEGREES_PER_RADIAN;
}
f32 arc_cosine(f32 a)
{
    return std::acos(a) * FLOW_DEGREES_PER_RADIAN;
}

bool equal(f32 a, f32 b)
{
    return a == b;
}
bool not_equal(f32 a, f32 b)
{
    return a != b;
}
bool greater(f32 a, f32 b)
{
    return a > b;
}
bool greater_or_equal(f32 a, f32 b)
{
    return a >= b;
}
bool less(f32 a, f32 b)
{
    return a < b;
}
bool less_or_equal(f32 a, f32 b)
{
    return a <= b;
}

bool both(u32 a, u32 b)
{
    return a != 0 && b != 0;
}
bool either(u32 a, u32 b)
{
    return a != 0 || b != 0;
}
bool one_of(u32 a, u32 b)
{
    // Each word is reduced to a truth value first, so 1 and 2 both count as true and give false.
    return (a != 0) != (b != 0);
}
bool same_bits(u32 a, u32 b)
{
    // Unlike one_of, this compares the words themselves: 1 and 2 differ here though both are
    // nonzero.
    return a == b;
}
bool other_bits(u32 a, u32 b)
{
    return a != b;
}

void clamp(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const f32 value = s.read<f32>(0), low = s.read<f32>(1), high = s.read<f32>(2);
    // The high limit is tested first. With low 10 and high 0, a value of 5 gives 0 but -5 gives
    // 10. A NaN value fails both tests and gives low.
    s.write(3, value > high ? high : value > low ? value : low);
}

void lerp(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const f32 a = s.read<f32>(0), b = s.read<f32>(1), t = s.read<f32>(2);
    // t is not limited to 0..1: a 0, b 10 and t 1.5 give 15.
    s.write(3, (1.0f - t) * a + t * b);
}

void normalize_to_range(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const f32 value = s.read<f32>(0), low = s.read<f32>(1), high = s.read<f32>(2);
    // Written before the range checks so that both early returns leave 0 in the output.
    s.write(3, 0.0f);
    if (high < low) {
        log_error("Flow",
                  format_message("Normalize to range max value %f is below range min value %f", f64(high), f64(low)));
        return;
    }
    if (high == low) {
        log_error("Flow", format_message("Normalize to range max value %f is equal to range min value %f", f64(high),
                                         f64(low)));
        return;
    }
    // The value is not clamped: in the range 10 to 20, 15 gives 0.5 and 25 gives 1.5.
    s.write(3, (value - low) / (high - low));
}

void random(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    // Returning here leaves the global random state untouched, so a node lacking either bound does
    // not shift the sequence for its other users.
    if (!s.connected(0) || !s.connected(1)) {
        s.write(2, 0.0f);
        return;
    }
    const f32 low = s.read<f32>(0), high = s.read<f32>(1);
    const u32 state = advance_global_random_state();
    s.write(2, f32(state) * RANDOM_UNIT_F32 * (high - low) + low);
}

void arc_tangent2(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    const f32 x = s.read<f32>(0), y = s.read<f32>(1);
    // Slot 0 holds x, while atan2 takes y first; 1 and 1 give 45 degrees. An x of 0 gives 0
    // whatever y is.
    s.write(2, x == 0.0f ? 0.0f : std::atan2(y, x) * FLOW_DEGREES_PER_RADIAN);
}

// Has its own callback because it takes one input, which puts the result in slot 1, whereas logic
// reads two.
void bool_not(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    const ValueNodeOffsets s(data, size, offsets, count);
    s.write_bool(1, !s.read_bool(0));
}

} // namespace scalar_math_nodes_detail

void install_scalar_math_nodes()
{
    namespace d = scalar_math_nodes_detail;
    namespace t = scalar_math_node_types;
    static const struct {
        u32 type;
        FlowValueFunction value;
    } NODES[] = {
        {t::FLOAT_ADD, d::binary<d::add>},
        {t::FLOAT_SUBTRACT, d::binary<d::subtract>},
        {t::FLOAT_MULTIPLY, d::binary<d::multiply>},
        {t::FLOAT_DIVIDE, d::binary<d::divide>},
        {t::FLOAT_MODULO, d::binary<d::modulo>},
        {t::FLOAT_POWER, d::binary<d::power>},
        {t::FLOAT_MAX, d::binary<d::maximum>},
        {t::FLOAT_MIN, d::binary<d::minimum>},
        {t::FLOAT_CLAMP, d::clamp},
        {t::FLOAT_LERP, d::lerp},
        {t::FLOAT_NORMALIZE_TO_RANGE, d::normalize_to_range},
        {t::FLOAT_ABS, d::unary<d::absolute>},
        {t::FLOAT_CEIL, d::unary<flow_ceil>},
        {t::FLOAT_FLOOR, d::unary<flow_floor>},
        {t::FLOAT_ROUND, d::unary<d::round_half_up>},
        {t::FLOAT_FRACTION, d::unary<d::fraction>},
        {t::FLOAT_SIGN, d::unary<d::sign>},
        {t::FLOAT_SQUARE_ROOT, d::unary<d::square_root>},
        {t::FLOAT_SQUARE, d::unary<d::square>},
        {t::FLOAT_RANDOM, d::random},
        {t::SINE_DEGREES, d::unary<d::sine>},
        {t::COSINE_DEGREES, d::unary<d::cosine>},
        {t::TANGENT_DEGREES, d::unary<d::tangent>},
        {t::ARC_SINE_DEGREES, d::unary<d::arc_sine>},
        {t::ARC_COSINE_DEGREES, d::unary<d::arc_cosine>},
        {t::ARC_TANGENT2_DEGREES, d::arc_tangent2},
        {t::FLOAT_EQUAL, d::compare<d::equal>},
        {t::FLOAT_NOT_EQUAL, d::compare<d::not_equal>},
        {t::FLOAT_GREATER, d::compare<d::greater>},
        {t::FLOAT_GREATER_OR_EQUAL, d::compare<d::greater_or_equal>},
        {t::FLOAT_LESS, d::compare<d::less>},
        {t::FLOAT_LESS_OR_EQUAL, d::compare<d::less_or_equal>},
        {t::BOOL_AND, d::logic<d::both>},
        {t::BOOL_OR, d::logic<d::either>},
        {t::BOOL_XOR, d::logic<d::one_of>},
        {t::BOOL_NOT, d::bool_not},
        {t::BOOL_EQUAL, d::logic<d::same_bits>},
        {t::BOOL_NOT_EQUAL, d::logic<d::other_bits>},
    };
    // Stops the build when a row is added or dropped without updating this count.
    static_assert(std::size(NODES) == 38);
    for (const auto &node : NODES)
        set_flow_node_value(node.type, node.value);
}

} // namespace ironfern
