// The node types that read and change the cameras and lights of units, find and change the materials of meshes,
// and start, stop and steer particle effects. A camera, light, mesh or material slot holds a bare pointer that may
// outlive its unit: every node checks it against the render objects of the flow's world's live units first and
// takes a dead one as null. Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace camera_node_types {
inline constexpr u32 GET_CAMERA_FAR_RANGE = 0x22400fd4u;
inline constexpr u32 GET_CAMERA_NEAR_RANGE = 0x8eb748a0u;
inline constexpr u32 GET_CAMERA_VERTICAL_FOV = 0xdc9e8309u;
inline constexpr u32 GET_CAMERA_LOCAL_POSITION = 0x90d531f7u;
inline constexpr u32 GET_CAMERA_LOCAL_ROTATION = 0xa37b78e0u;
inline constexpr u32 GET_CAMERA_WORLD_POSITION = 0x209c7baau;
inline constexpr u32 GET_CAMERA_WORLD_ROTATION = 0xaa558900u;
inline constexpr u32 IS_INSIDE_CAMERA_FRUSTUM = 0x30a69039u;
inline constexpr u32 CAMERA_SCREEN_TO_WORLD = 0x00f538ffu;
inline constexpr u32 CAMERA_SCREEN_TO_WORLD_DIRECTION = 0xd766b64du;
inline constexpr u32 CAMERA_WORLD_TO_SCREEN = 0x1d23b7b0u;
inline constexpr u32 SET_CAMERA_LOCAL_POSITION = 0x14c65dd8u;
inline constexpr u32 SET_CAMERA_LOCAL_ROTATION = 0x5ac8d3b0u;
inline constexpr u32 TRANSLATE_CAMERA = 0x02e3638fu;
inline constexpr u32 SET_CAMERA_NEAR_RANGE = 0xb5e6f053u;
inline constexpr u32 SET_CAMERA_FAR_RANGE = 0xbe1320abu;
inline constexpr u32 SET_CAMERA_VERTICAL_FOV = 0x80b61b78u;
} // namespace camera_node_types

namespace light_node_types {
inline constexpr u32 GET_LIGHT_COLOR = 0x9001d2f7u;
inline constexpr u32 GET_LIGHT_INTENSITY = 0x18da1a87u;
inline constexpr u32 GET_LIGHT_FALLOFF_START = 0x7bf44686u;
inline constexpr u32 GET_LIGHT_FALLOFF_END = 0x04787232u;
inline constexpr u32 GET_LIGHT_ENABLED = 0x880b7c59u;
inline constexpr u32 GET_LIGHT_CASTS_SHADOWS = 0xe7a409a2u;
inline constexpr u32 GET_LIGHT_LOCAL_POSITION = 0x0193a0cfu;
inline constexpr u32 GET_LIGHT_LOCAL_ROTATION = 0x948f6e19u;
inline constexpr u32 GET_LIGHT_WORLD_POSITION = 0xe6ad1513u;
inline constexpr u32 GET_LIGHT_WORLD_ROTATION = 0x9184d7dcu;
inline constexpr u32 SET_LIGHT_COLOR = 0xda339b7cu;
inline constexpr u32 SET_LIGHT_INTENSITY = 0x90f94deau;
inline constexpr u32 SET_LIGHT_FALLOFF_START = 0x202ff744u;
inline constexpr u32 SET_LIGHT_FALLOFF_END = 0xeccd077cu;
inline constexpr u32 SET_LIGHT_SPOT_ANGLE_START = 0x72eb11e4u;
inline constexpr u32 SET_LIGHT_SPOT_ANGLE_END = 0xebeb4b31u;
inline constexpr u32 SET_LIGHT_ENABLED = 0x00e03680u;
inline constexpr u32 SET_LIGHT_CASTS_SHADOWS = 0x36afdbaeu;
inline constexpr u32 SET_LIGHT_TYPE = 0x578d4ec4u;
inline constexpr u32 SET_LIGHT_LOCAL_POSITION = 0x35b4a72cu;
inline constexpr u32 SET_LIGHT_LOCAL_ROTATION = 0xca257c8fu;
inline constexpr u32 MOVE_LIGHT = 0x5dbacc41u;
} // namespace light_node_types

namespace material_node_types {
inline constexpr u32 GET_MESH_MATERIAL = 0xf24a0830u;
inline constexpr u32 GET_MESH_SLOT_MATERIAL = 0xa1512be5u;
inline constexpr u32 SET_MATERIAL_SHADER_PASS_FLAG = 0x341038f9u;
inline constexpr u32 SET_MATERIAL_VARIABLE = 0xf0df6282u;
inline constexpr u32 SET_MATERIAL_SCALAR_OR_VECTOR3 = 0xc4cc3478u;
inline constexpr u32 SET_UNIT_MATERIAL = 0xdb0745cdu;
} // namespace material_node_types

namespace particle_node_types {
inline constexpr u32 SPAWN_PARTICLE_EFFECT = 0xed8d9f4eu;
inline constexpr u32 LEVEL_PARTICLE_EFFECT = 0x5be71fffu;
inline constexpr u32 SET_PARTICLE_EFFECT_VARIABLE = 0xaf3be81au;
} // namespace particle_node_types

// Installs the callbacks of every type above in the node-type table.
void register_render_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_render_nodes();

// The parts of the registration, one per source file.
void register_camera_nodes();
void register_light_nodes();
void register_material_nodes();
void register_particle_nodes();

} // namespace ironfern
