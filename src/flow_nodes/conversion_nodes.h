// Nodes that turn one slot type into another (a number into text, a float into a bool, a text into a resource
// name), each a pure value node with one input and one result computed when pulled; and three types whose trigger
// does nothing, so that evaluating one only runs its input list. Two registrars, one per kind. Main thread only,
// as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace conversion_node_types {
inline constexpr u32 INTEGER_TO_FLOAT = 0x5df9d2d4u;
inline constexpr u32 FLOAT_TO_BOOL = 0xe8aa019bu;
inline constexpr u32 BOOL_TO_STRING = 0xd266a6b1u;
inline constexpr u32 FLOAT_TO_STRING = 0x361a1831u;
inline constexpr u32 FLOAT_TO_VECTOR3 = 0x618b9155u;
inline constexpr u32 VECTOR3_TO_STRING = 0xc67107ffu;
inline constexpr u32 QUATERNION_TO_STRING = 0x22eccaa2u;
inline constexpr u32 STRING_TO_RESOURCE_NAME = 0x34c6c7a5u;
inline constexpr u32 RESOURCE_NAME_TO_STRING = 0xdc343bb9u;
inline constexpr u32 NO_OP_C = 0xe57faf5fu;
inline constexpr u32 NO_OP_D = 0x1f52c21au;
inline constexpr u32 NO_OP_E = 0x53631459u;
} // namespace conversion_node_types

void register_conversion_nodes();
void unregister_conversion_nodes();
void register_no_op_nodes();
void unregister_no_op_nodes();

} // namespace ironfern
