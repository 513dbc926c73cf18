// The Unit C API entries over a unit's physics objects, shared by the Unit script module and native plug-ins:
// actors, movers, joints, the vehicle and cloths, and the whole-unit physics switches; the objects live in the
// world's physics world (a unit in a world without one has none). Handles resolve as in unit_c_api.h. A dead unit,
// an index outside its list and an unknown name reach nothing: lookups answer -1, objects null, counts 0, flags
// false, and the rest changes nothing. Indices are 0-based. Main thread only.
//   const i32 i = unit_c_api_find_actor(u, IdString32("body").id, nullptr);
//   Actor *body = i >= 0 ? unit_c_api_create_actor(u, u32(i), 0.0f, nullptr) : nullptr;
#pragma once

#include "foundation/math_types.h"
#include "physics/mover.h"
#include "scene/unit_handle.h"

namespace ironfern {

struct Actor;
struct Clothing;
class Joint;
class Mover;
class Terrain;
class Vehicle;

// The actor of the slot, made first when the slot is empty (a new simulated body takes its node's motion times the
// factor; 0: at rest).
Actor *unit_c_api_create_actor(UnitHandle unit, u32 index, f32 velocity_factor, const char *name_text);
// Releases the slot's actor; an empty slot stays as it is.
void unit_c_api_destroy_actor(UnitHandle unit, u32 index, const char *name_text);
u32 unit_c_api_num_actors(UnitHandle unit);
// The resource's actors first, then the created ones (their index follows the resource's).
i32 unit_c_api_find_actor(UnitHandle unit, u32 name, const char *name_text);
// Null for an empty slot too.
Actor *unit_c_api_actor(UnitHandle unit, u32 index, const char *name_text);
void unit_c_api_apply_initial_actor_velocities(UnitHandle unit, bool flag);
void unit_c_api_enable_physics(UnitHandle unit);
void unit_c_api_disable_physics(UnitHandle unit);
// Each actor of the unit rebuilds its height-field shapes from the terrain's heights; until terrains keep heights,
// nothing changes.
void unit_c_api_terrain_update_height_field(UnitHandle unit, const Terrain *terrain);

u32 unit_c_api_num_movers(UnitHandle unit);
i32 unit_c_api_find_mover(UnitHandle unit, u32 name);
// Makes the mover of the index current (it takes the previous one's place and filter) and answers the current one.
Mover *unit_c_api_set_mover(UnitHandle unit, u32 index);
// Leaves the unit without a current mover.
void unit_c_api_unset_mover(UnitHandle unit);
Mover *unit_c_api_mover(UnitHandle unit);
// Whether the mover's capsule fits at the position (Mover::fits_at with the value); does not fit for no mover.
MoverFit unit_c_api_mover_fits_at(UnitHandle unit, u32 index, const Vector3 &position, f32 value);

// The joint of the description with that name: kept by the unit, made anew when it broke.
Joint *unit_c_api_create_joint(UnitHandle unit, u32 joint_name, const char *name_text);
void unit_c_api_destroy_joint(UnitHandle unit, u32 joint_name);
// A joint from a copy of the named description with each value given (null: the description's): the actors of its
// two ends (live actors of the unit's world), the anchors on them, a world-space anchor (flag bit 0) and axis (flag
// bit 1) that place both ends. The unit does not keep it.
Joint *unit_c_api_create_custom_joint(UnitHandle unit, u32 joint_name, Actor *actor_1, Actor *actor_2,
                                      const Vector3 *anchor_1, const Vector3 *anchor_2,
                                      const Vector3 *global_anchor, const Vector3 *global_axis);

// Made once, when the resource describes exactly one vehicle.
Vehicle *unit_c_api_create_vehicle(UnitHandle unit);
void unit_c_api_destroy_vehicle(UnitHandle unit);
bool unit_c_api_has_vehicle(UnitHandle unit);
Vehicle *unit_c_api_vehicle(UnitHandle unit);

// Clothing needs an APEX scene, which no Linux build has: the cloth slots follow the resource's cloth table but
// stay empty, so create_cloth answers null and the others find nothing to change.
Clothing *unit_c_api_create_cloth(UnitHandle unit, u32 index, const char *name_text);
void unit_c_api_destroy_cloth(UnitHandle unit, u32 index, const char *name_text);
u32 unit_c_api_num_cloths(UnitHandle unit);
i32 unit_c_api_find_cloth(UnitHandle unit, u32 name);
Clothing *unit_c_api_cloth(UnitHandle unit, u32 index, const char *name_text);
// The context's mask as for meshes (visibility_context_mask); reserved and context_text are not read.
void unit_c_api_set_cloth_visibility(UnitHandle unit, u32 index, bool visible, u32 context, u32 reserved,
                                     const char *context_text);

} // namespace ironfern
