// Float arithmetic, comparisons, boolean logic, rounding, trigonometry in degrees, clamping, interpolation and
// random numbers for flow graphs: pure value nodes that compute their last slot from the others whenever it is
// pulled. Unconnected float inputs read 0 and bool inputs false. Installed by the math group (math_nodes.h).
// Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace scalar_math_node_types {
inline constexpr u32 FLOAT_ADD = 0x534ca88fu;
inline constexpr u32 FLOAT_SUBTRACT = 0x3b8af098u;
inline constexpr u32 FLOAT_MULTIPLY = 0x21bba738u;
inline constexpr u32 FLOAT_DIVIDE = 0x5a1374abu;
inline constexpr u32 FLOAT_MODULO = 0x9d7dca49u;
inline constexpr u32 FLOAT_POWER = 0x21e1cde6u;
inline constexpr u32 FLOAT_MAX = 0x5f6f4dddu;
inline constexpr u32 FLOAT_MIN = 0x7b036730u;
inline constexpr u32 FLOAT_CLAMP = 0x9309cda6u;
inline constexpr u32 FLOAT_LERP = 0x72ae0c3eu;
inline constexpr u32 FLOAT_NORMALIZE_TO_RANGE = 0x36b3bb17u;
inline constexpr u32 FLOAT_ABS = 0x458ce45du;
inline constexpr u32 FLOAT_CEIL = 0x04275185u;
inline constexpr u32 FLOAT_FLOOR = 0x1c4a239bu;
inline constexpr u32 FLOAT_ROUND = 0x11e66b79u;
inline constexpr u32 FLOAT_FRACTION = 0xba4c46c2u;
inline constexpr u32 FLOAT_SIGN = 0x9e4a31d4u;
inline constexpr u32 FLOAT_SQUARE_ROOT = 0xc06c4eb4u;
inline constexpr u32 FLOAT_SQUARE = 0xb4f5bc68u;
inline constexpr u32 FLOAT_RANDOM = 0x2525ca66u;
inline constexpr u32 SINE_DEGREES = 0x8d174511u;
inline constexpr u32 COSINE_DEGREES = 0x1506c128u;
inline constexpr u32 TANGENT_DEGREES = 0xd0ef3beau;
inline constexpr u32 ARC_SINE_DEGREES = 0x4e584b4fu;
inline constexpr u32 ARC_COSINE_DEGREES = 0xf0b53fd8u;
inline constexpr u32 ARC_TANGENT2_DEGREES = 0xbc1199f4u;
inline constexpr u32 FLOAT_EQUAL = 0x759291edu;
inline constexpr u32 FLOAT_NOT_EQUAL = 0x3742302fu;
inline constexpr u32 FLOAT_GREATER = 0x8e1d5c97u;
inline constexpr u32 FLOAT_GREATER_OR_EQUAL = 0xe5cee75bu;
inline constexpr u32 FLOAT_LESS = 0xe1c36d0du;
inline constexpr u32 FLOAT_LESS_OR_EQUAL = 0xece089bau;
inline constexpr u32 BOOL_AND = 0x486fb197u;
inline constexpr u32 BOOL_OR = 0x3cca9717u;
inline constexpr u32 BOOL_XOR = 0xe709c446u;
inline constexpr u32 BOOL_NOT = 0xf6996e33u;
inline constexpr u32 BOOL_EQUAL = 0x0a5a0776u;
inline constexpr u32 BOOL_NOT_EQUAL = 0x6db9263du;
} // namespace scalar_math_node_types

// Degrees to radians and back, as f32 factors.
inline constexpr f32 FLOW_RADIANS_PER_DEGREE = 0.017453292f;
inline constexpr f32 FLOW_DEGREES_PER_RADIAN = 57.295776f;

// The divisor b moved out of (-1e-13, 1e-13): 1e-13 for 0, -0 and small positive values, -1e-13 for small
// negative ones; NaN stays NaN.
f32 flow_safe_divisor(f32 b);
// Ceiling and floor through 32-bit truncation: values outside the i32 range, NaN and whole values are their own.
f32 flow_ceil(f32 a);
f32 flow_floor(f32 a);

void install_scalar_math_nodes();

} // namespace ironfern
