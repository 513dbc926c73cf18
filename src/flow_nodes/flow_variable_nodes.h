// The flow-variable nodes: a getter and a setter for each of the eight variable kinds (bool, float, Vector3,
// Quaternion, string, the two integer kinds, IdString64), over three scopes: 0 the calling flow instance alone, 1
// the application's globals, any other value the owner's whole context. A getter writes the kind's default
// (the identity for a quaternion) when its name or scope is unconnected, otherwise the stored value, inserting a
// zero one for a name never written. A setter stores its value only when reached through input event 0 with all
// three slots connected, and then fires output event 0. Names are the IdString32 of the name slot's text.
// Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace flow_variable_node_types {
inline constexpr u32 GET_BOOL_VARIABLE = 0x0cbc5ccdu;
inline constexpr u32 SET_BOOL_VARIABLE = 0xbf3ac7b4u;
inline constexpr u32 GET_FLOAT_VARIABLE = 0x62b62e7du;
inline constexpr u32 SET_FLOAT_VARIABLE = 0xbd83a1f4u;
inline constexpr u32 GET_VECTOR3_VARIABLE = 0xb2af0acbu;
inline constexpr u32 SET_VECTOR3_VARIABLE = 0x9999a402u;
inline constexpr u32 GET_QUATERNION_VARIABLE = 0xd037d723u;
inline constexpr u32 SET_QUATERNION_VARIABLE = 0x905c766du;
inline constexpr u32 GET_STRING_VARIABLE = 0x34551d95u;
inline constexpr u32 SET_STRING_VARIABLE = 0x2547de9cu;
inline constexpr u32 GET_INT_VARIABLE_A = 0xdaff6f8au;
inline constexpr u32 SET_INT_VARIABLE_A = 0xf47f1256u;
inline constexpr u32 GET_ID_VARIABLE = 0x512573f2u;
inline constexpr u32 SET_ID_VARIABLE = 0xe556f898u;
inline constexpr u32 GET_INT_VARIABLE_B = 0x36c974d7u;
inline constexpr u32 SET_INT_VARIABLE_B = 0x881c958eu;
} // namespace flow_variable_node_types

// Installs the sixteen action routines in the node-type table.
void register_flow_variable_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_flow_variable_nodes();

} // namespace ironfern
