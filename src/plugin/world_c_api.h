// The World entries of the C API: one implementation of each world operation on units, time and subsystems, shared
// by the World script module and native plug-ins. Units cross as UnitHandles; a handle that no longer names a live
// unit reaches the world as no unit, and the entry then returns 0 and changes nothing. Worlds are the caller's and
// must be live. Main thread only. Nothing raises; content problems are logged by the world operations.
//   UnitHandle crate = world_c_api_spawn_unit(world, IdString64("units/crate").id, "units/crate", pose);
#pragma once

#include "foundation/math_types.h"
#include "scene/unit_handle.h"

namespace ironfern {

class Level;
class PhysicsWorld;
class ScatterSystem;
class Storyteller;
class Unit;
class VideoPlayer;
class ShadingEnvironment;
class World;
struct Gui;
struct LineObject;
struct VectorField;

// The unit of a handle (null for a dead or foreign handle, or before the unit manager exists).
Unit *c_api_unit(UnitHandle handle);

// Spawned with the resource's default material and spawn events on; 0 when it cannot be spawned. name_text (may be
// null) is the name's text for messages.
UnitHandle world_c_api_spawn_unit(World *world, u64 unit_name, const char *name_text, const Matrix4x4 &pose);
void world_c_api_destroy_unit(World *world, UnitHandle unit);
u32 world_c_api_num_units(World *world);
// 0 past the list.
UnitHandle world_c_api_unit(World *world, u32 index);
u32 world_c_api_num_units_by_resource(World *world, u64 resource_name);
// Writes at most n handles in the lookup's order; answers the count written.
u32 world_c_api_units_by_resource(World *world, u64 resource_name, u32 n, UnitHandle *out_units);
// One of the units of that name, chosen with the global random state; 0 when none.
UnitHandle world_c_api_unit_by_name(World *world, u64 name);
UnitHandle world_c_api_unit_by_id(World *world, u64 id);
void world_c_api_link_unit(World *world, UnitHandle child, i32 child_node, UnitHandle parent, i32 parent_node);
void world_c_api_unlink_unit(World *world, UnitHandle unit);
// The unit's world transforms recomputed and written to the render state now.
void world_c_api_update_unit(World *world, UnitHandle unit);

// The world's frame, or one of its two halves, advanced by dt; the second step the world's systems get is the bound
// Application's measured frame time (0 with none bound).
void world_c_api_update(World *world, f32 dt);
// Called with the caller's data by the world's animation players on the main thread while their jobs run; not at all
// when the world has none.
using WorldAnimationCallback = void (*)(void *data);
// callback may be null.
void world_c_api_update_animations(World *world, f32 dt, WorldAnimationCallback callback, void *data);
void world_c_api_update_scene(World *world, f32 dt);
f32 world_c_api_time(World *world);
f32 world_c_api_delta_time(World *world);
// The loaded "level" resource of that name loaded at pose, its units' stored ids combined with id by exclusive or;
// null, with an error naming the level (name_text when given), when the resource is not loaded.
Level *world_c_api_load_level(World *world, u64 level_name, const char *name_text, const Matrix4x4 &pose, u64 id);
// Removed from the world's levels (the rest keep their order) and destroyed; a level not of this world is ignored
// with a warning.
void world_c_api_destroy_level(World *world, Level *level);
u32 world_c_api_num_levels(World *world);
// Null past the list.
Level *world_c_api_level(World *world, u32 index);
// Null when the world has none (a world made without physics).
PhysicsWorld *world_c_api_physics_world(World *world);
ScatterSystem *world_c_api_scatter_system(World *world);
Storyteller *world_c_api_storyteller(World *world);
// The world's vector field of that name (an IdString32), made empty when there is none yet; null while the world's
// vector-field system can make none.
VectorField *world_c_api_vector_field(World *world, u32 name);
// A line object of the world's second line-object manager (flag true) or of its default one; null when the world
// has no such manager.
LineObject *world_c_api_create_line_object(World *world, bool flag);
// A line object the world did not make (one destroyed already among them) is ignored with a warning.
void world_c_api_destroy_line_object(World *world, LineObject *line_object);
void world_c_api_clear_permanent_lines(World *world);
// A shading environment of the "shading_environment" resource of that name; with name 0 the name is the text of the
// render setting "default_shading_environment" (a warning when there is none: the type's fallback then). text is the
// name's text when the caller has it; names are looked up by id, so it is not needed.
ShadingEnvironment *world_c_api_create_shading_environment(World *world, u64 name, const char *text);
// Switches it to the resource of that name; 0 does nothing.
void world_c_api_set_shading_environment(World *world, ShadingEnvironment *environment, u64 name, const char *text);
// One the world did not make (or destroyed already) is ignored with a warning.
void world_c_api_destroy_shading_environment(World *world, ShadingEnvironment *environment);
// GUIs of the world's GUI world, with the material names (material_count of them, null for none) in the order
// given. Null while the world has no GUI world or it makes no GUI. position and scale may be null: 0, 0 and 1, 1.
Gui *world_c_api_create_screen_gui(World *world, const f32 *position, const f32 *scale, bool immediate,
                                   bool dock_right, bool dock_top, u32 material_count, const u64 *materials);
Gui *world_c_api_create_world_gui(World *world, const Matrix4x4 &pose, f32 width, f32 height, bool shadow_caster,
                                  bool immediate, u32 material_count, const u64 *materials);
void world_c_api_destroy_gui(World *world, Gui *gui);
Gui *world_c_api_get_gui_by_id(World *world, i32 id);
// A player of the video resource made by the world's GUI world, its loop flag set; null while none can be made.
VideoPlayer *world_c_api_create_video_player(World *world, u64 video, bool loop);
void world_c_api_destroy_video_player(World *world, VideoPlayer *player);
// Particle effects of the world's particle world; without one nothing starts (ParticleWorld::NO_EFFECT) and the
// rest do nothing.
u32 world_c_api_create_particles(World *world, u64 effect, const char *name_text, const Matrix4x4 &pose);
void world_c_api_destroy_particles(World *world, u32 id);
void world_c_api_stop_spawning_particles(World *world, u32 id);
bool world_c_api_are_particles_playing(World *world, u32 id);
void world_c_api_move_particles(World *world, u32 id, const Matrix4x4 &pose);
// The effect follows the unit's node; a unit that no longer exists, or a node outside its graph, links nothing.
// policy: ParticleWorld::OrphanedPolicy.
void world_c_api_link_particles(World *world, u32 id, UnitHandle unit, u32 node, const Matrix4x4 &local_pose,
                                u32 policy);
// The variable's index in the effect resource, -1 when it has none.
i32 world_c_api_find_particles_variable(World *world, u64 effect, const char *name_text, u32 name);
void world_c_api_set_particles_variable(World *world, u32 id, u32 index, const Vector3 &value);
void world_c_api_set_particles_collision_filter(World *world, u32 filter);
Matrix4x4 *world_c_api_debug_camera_pose(World *world);

} // namespace ironfern
