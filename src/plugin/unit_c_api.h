// The Unit entries of the C API: identity, scene graph, local / world / delta transforms and flow of one unit, shared
// by the Unit script module and native plug-ins. Every entry but unit_c_api_alive resolves its handle through the
// unit manager; a dead handle, or a node index outside the unit's graph, reaches no unit: pointers come back null,
// counts 0, flags false, and nothing changes. Pointers returned point into the unit and are good until the unit
// changes or goes. Node indices are 0-based. Main thread only.
//   const Vector3 *p = unit_c_api_local_position(handle, 0);  if (p) ...
#pragma once

#include "foundation/math_types.h"
#include "scene/local_transform.h"
#include "scene/unit_handle.h"

namespace ironfern {

class Level;
class World;

bool unit_c_api_alive(UnitHandle unit);
World *unit_c_api_world(UnitHandle unit);
Level *unit_c_api_level(UnitHandle unit);
u64 unit_c_api_id(UnitHandle unit);
bool unit_c_api_is_a(UnitHandle unit, u64 resource_name);
// The resource name as format_id64 prints it (its text when stored, else "#ID[<16 hex digits>]"); null for a dead
// unit. The text lives until the next format_id64.
const char *unit_c_api_debug_name(UnitHandle unit);
// Writes the 16 bytes; false (nothing written) for a dead unit.
bool unit_c_api_name_hash(UnitHandle unit, char out[16]);
void unit_c_api_set_moving(UnitHandle unit, u32 flags);

// -1 when absent (or a dead unit).
i32 unit_c_api_node(UnitHandle unit, u32 name, const char *name_text);
bool unit_c_api_has_node(UnitHandle unit, u32 name);
u32 unit_c_api_num_scene_graph_items(UnitHandle unit);
// The parent of a node linked to one (kind 1), else -1.
i32 unit_c_api_scene_graph_parent(UnitHandle unit, u32 node);
void unit_c_api_scene_graph_link(UnitHandle unit, u32 node, u32 parent);
void unit_c_api_scene_graph_detach(UnitHandle unit, u32 node);
// Nodes 1 .. min(both counts) - 1: a smaller source is never read past its end.
void unit_c_api_copy_scene_graph_local_from(UnitHandle unit, UnitHandle source);

const Vector3 *unit_c_api_local_position(UnitHandle unit, u32 node);
const Vector3 *unit_c_api_local_scale(UnitHandle unit, u32 node);
// False (out untouched) for a dead unit or a node outside the graph.
bool unit_c_api_local_rotation(UnitHandle unit, u32 node, Quaternion *out);
const LocalTransform *unit_c_api_local_pose(UnitHandle unit, u32 node);
// Each writes its part, marks the node dirty and keeps the unit moving.
void unit_c_api_set_local_position(UnitHandle unit, u32 node, const Vector3 &position);
void unit_c_api_set_local_rotation(UnitHandle unit, u32 node, const Quaternion &rotation);
void unit_c_api_set_local_scale(UnitHandle unit, u32 node, const Vector3 &scale);
void unit_c_api_set_local_pose(UnitHandle unit, u32 node, const Matrix4x4 &pose);
// The same writes; the unit and every unit linked below it also teleport their kinematic actors and cloths in the
// next physics step.
void unit_c_api_teleport_local_position(UnitHandle unit, u32 node, const Vector3 &position);
void unit_c_api_teleport_local_rotation(UnitHandle unit, u32 node, const Quaternion &rotation);
void unit_c_api_teleport_local_scale(UnitHandle unit, u32 node, const Vector3 &scale);
void unit_c_api_teleport_local_pose(UnitHandle unit, u32 node, const Matrix4x4 &pose);

const Vector3 *unit_c_api_world_position(UnitHandle unit, u32 node);
bool unit_c_api_world_rotation(UnitHandle unit, u32 node, Quaternion *out);
const Matrix4x4 *unit_c_api_world_pose(UnitHandle unit, u32 node);
// The node's world transform in the frame of last frame's world matrix; the graph keeps last-frame matrices from
// the first call on (until a frame has passed they equal the current ones, so the first answer is no motion).
bool unit_c_api_delta_position(UnitHandle unit, u32 node, Vector3 *out);
bool unit_c_api_delta_rotation(UnitHandle unit, u32 node, Quaternion *out);
bool unit_c_api_delta_pose(UnitHandle unit, u32 node, Matrix4x4 *out);

void unit_c_api_flow_event(UnitHandle unit, u32 event);
// The storage of the flow output and its type code; null (type 0) when the unit has no flow or no such output.
void *unit_c_api_flow_variable(UnitHandle unit, u32 id, u32 *out_type);

// The 16 bytes p || q whose MurmurHash64A (seed 0) is name: p = "#IDPRE_" and the first character from '!' to '~'
// for which q has no zero byte. False when no character gives one.
bool make_name_hash_string(u64 name, char out[16]);

} // namespace ironfern
