// Vector3 arithmetic and the common Quaternion operations for flow graphs: products, interpolation, Euler angles,
// axis and angle, look rotations and rotation axes, random vectors. Pure value nodes, like the scalar ones:
// unconnected float and vector inputs read zero, an unconnected quaternion the identity. Rotations follow the
// engine's conventions: rows 0, 1 and 2 of a rotation matrix are the rotated x, y (forward) and z (up) axes, Euler
// angles are degrees as Quaternion::from_euler_degrees takes them, axis-and-angle values are radians. Installed by
// the math group (math_nodes.h). Main thread only, as every node.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

namespace vector_math_node_types {
inline constexpr u32 VECTOR3_ADD = 0x5f4db633u;
inline constexpr u32 VECTOR3_SUBTRACT = 0x5bf9e92du;
inline constexpr u32 VECTOR3_MULTIPLY = 0x347997f2u;
inline constexpr u32 VECTOR3_SCALE = 0x1dff68c1u;
inline constexpr u32 VECTOR3_DIVIDE_BY_SCALAR = 0xee74d91eu;
inline constexpr u32 VECTOR3_ADD_SCALAR = 0x83a05f90u;
inline constexpr u32 VECTOR3_SUBTRACT_SCALAR = 0xc56e675fu;
inline constexpr u32 VECTOR3_LENGTH = 0x0fadfa08u;
inline constexpr u32 VECTOR3_NORMALIZE = 0x6d0eba8bu;
inline constexpr u32 VECTOR3_DOT = 0xf9612ecfu;
inline constexpr u32 VECTOR3_CROSS = 0xd3e93c9fu;
inline constexpr u32 VECTOR3_LERP = 0xbfe411fcu;
inline constexpr u32 VECTOR3_EQUAL = 0x969cfdbeu;
inline constexpr u32 VECTOR3_NOT_EQUAL = 0x82777d8fu;
inline constexpr u32 VECTOR3_MAKE = 0x5b3a491au;
inline constexpr u32 VECTOR3_SPLIT = 0x65f69213u;
inline constexpr u32 VECTOR3_RANDOM_DIRECTION = 0x64702046u;
inline constexpr u32 VECTOR3_RANDOM_IN_BOX = 0x2d5f0ce4u;
inline constexpr u32 QUATERNION_MULTIPLY = 0xe1218cfeu;
inline constexpr u32 QUATERNION_LERP = 0x6311fa2bu;
inline constexpr u32 QUATERNION_EQUAL = 0xe952c2d5u;
inline constexpr u32 QUATERNION_NOT_EQUAL = 0x8a4f2554u;
inline constexpr u32 QUATERNION_FROM_AXIS_ANGLE = 0xfc30e16bu;
inline constexpr u32 QUATERNION_TO_AXIS_ANGLE = 0x94823c81u;
inline constexpr u32 QUATERNION_FROM_EULER = 0xabffea66u;
inline constexpr u32 QUATERNION_TO_EULER = 0x6c6e54bcu;
inline constexpr u32 QUATERNION_ADD_EULER = 0x44750860u;
inline constexpr u32 QUATERNION_SCALE_EULER = 0x4c876ba7u;
inline constexpr u32 QUATERNION_LOOK_ROTATION = 0xa1eeeee5u;
inline constexpr u32 QUATERNION_AXES = 0xf1ae00c8u;
} // namespace vector_math_node_types

// The vector times 1 / its length when that length is at least 0.0001, else the zero vector.
Vector3 flow_normalize(const Vector3 &v);
// Euler angles in degrees (x, y, z) of a rotation, the inverse of Quaternion::from_euler_degrees for unit
// quaternions; the arc-sine argument is not clamped. The
// numerators are written 2(wx - yz) and 2(wz - xy) so that the identity gives +0, not -0, which prints as "-0".
Vector3 flow_euler_degrees(const Quaternion &q);

void install_vector_math_nodes();

} // namespace ironfern
