// The node types that spawn, destroy, link and drive units (a spawned unit's flow answers to its spawn node), reach
// into one unit (its actors, meshes, lights, cameras, movers, visibility, ids, curve properties and script data) and
// read and move the nodes of its scene graph. A unit slot holds a unit handle, so a node that outlives its unit sees
// it as gone. Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace unit_node_types {
// Spawning and unit flows.
inline constexpr u32 SPAWN_UNIT = 0x120e97e5u;
inline constexpr u32 SPAWN_UNIT_AT_POSE = 0xaef56503u;
inline constexpr u32 UNIT_FLOW = 0x7eb36735u;
inline constexpr u32 UNSPAWN_UNIT = 0x12d4cebdu;
inline constexpr u32 LINK_UNIT = 0x2071aa30u;
inline constexpr u32 TRIGGER_UNIT_FLOW_EVENT = 0xced024e1u;
inline constexpr u32 IS_UNIT_ALIVE = 0x5cefed0eu;
inline constexpr u32 IS_UNIT_OF_RESOURCE = 0x0e083547u;
// Unit objects.
inline constexpr u32 GET_ACTOR = 0x24995f35u;
inline constexpr u32 GET_ACTOR_COUNT = 0x0171ea0fu;
inline constexpr u32 CREATE_ACTOR = 0x04fa6154u;
inline constexpr u32 DESTROY_ACTOR = 0x1e3c4733u;
inline constexpr u32 GET_MESH = 0xa0ac4977u;
inline constexpr u32 GET_LIGHT = 0xf36b5f75u;
inline constexpr u32 GET_CAMERA = 0x58f63de6u;
inline constexpr u32 UNIT_MESH_RAYCAST = 0x293f74c8u;
inline constexpr u32 GET_CURRENT_MOVER = 0xcf488c28u;
inline constexpr u32 SET_MOVER = 0x5de54d79u;
inline constexpr u32 SET_VISIBILITY = 0x9779a629u;
inline constexpr u32 GET_UNIT_ID = 0x485e0706u;
inline constexpr u32 GET_UNIT_RESOURCE_NAME = 0x4b3e4383u;
inline constexpr u32 GET_UNIT_PROPERTY = 0xbb97a511u;
inline constexpr u32 SET_UNIT_PROPERTY = 0xa0902a0fu;
// Unit script data, getter and setter per value kind.
inline constexpr u32 GET_UNIT_DATA_BOOL = 0xa31af27au;
inline constexpr u32 SET_UNIT_DATA_BOOL = 0x1c8516efu;
inline constexpr u32 GET_UNIT_DATA_NUMBER = 0xdb29b979u;
inline constexpr u32 SET_UNIT_DATA_NUMBER = 0x8d5d095bu;
inline constexpr u32 GET_UNIT_DATA_STRING = 0xe433d094u;
inline constexpr u32 SET_UNIT_DATA_STRING = 0x22cacf36u;
inline constexpr u32 GET_UNIT_DATA_VECTOR3 = 0x7ef6009du;
inline constexpr u32 SET_UNIT_DATA_VECTOR3 = 0x75892658u;
inline constexpr u32 GET_UNIT_DATA_QUATERNION = 0xf05e9257u;
inline constexpr u32 SET_UNIT_DATA_QUATERNION = 0x06ac79a7u;
inline constexpr u32 GET_UNIT_DATA_ID = 0xeb768783u;
inline constexpr u32 SET_UNIT_DATA_ID = 0x0b2c9918u;
// Node transforms.
inline constexpr u32 GET_NODE_LOCAL_POSITION = 0x9b627d3bu;
inline constexpr u32 GET_NODE_LOCAL_ROTATION = 0x9ada86f5u;
inline constexpr u32 GET_NODE_LOCAL_SCALE = 0x25468775u;
inline constexpr u32 GET_NODE_WORLD_POSITION = 0x6077eab4u;
inline constexpr u32 GET_NODE_WORLD_ROTATION = 0xa5d4d1f8u;
inline constexpr u32 SET_NODE_LOCAL_POSITION = 0xf982b477u;
inline constexpr u32 SET_NODE_LOCAL_ROTATION = 0x4955664eu;
inline constexpr u32 SET_NODE_LOCAL_SCALE = 0x71190be2u;
inline constexpr u32 MOVE_NODE = 0x18fe10eau;
inline constexpr u32 ROTATE_NODE = 0x263b593cu;
inline constexpr u32 SET_UNIT_WORLD_POSE = 0xaba6921au;
inline constexpr u32 UPDATE_UNIT = 0x893deccbu;
} // namespace unit_node_types

// Installs the callbacks of every type above in the node-type table, and the check by which a spawned unit's flow
// finds out whether its spawner still lives.
void register_unit_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_unit_nodes();

// The parts of the registration, one per source file.
void register_unit_object_nodes();
void register_unit_transform_nodes();

} // namespace ironfern
