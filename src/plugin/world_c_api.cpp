/*
 * Turns flat calls on a World into calls on the world itself and on the gui, particle and vector
 * field systems it hands out. Callers name units by handle: each call resolves its handles again
 * through c_api_unit, and found units go back out through handle_of. Those systems can be absent,
 * so they are tested before use, while the World pointer is used untested and must be a live one.
 * The update calls pass on the caller's dt together with the application's own measured frame
 * time.
 */
#include "plugin/world_c_api.h"

#include "animation/animation_player.h"
#include "foundation/global_random_state.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "gui/gui_world.h"
#include "gui/video_player.h"
#include "particles/particle_world.h"
#include "particles/vector_field_system.h"
#include "plugin/application_c_api.h"
#include "plugin/application_host.h"
#include "render/render_globals.h"
#include "render/render_variable.h"
#include "render/shading_environment.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_unit_lookup.h"

#include <cstring>

namespace ironfern {

// Gives null when no unit manager exists or the handle finds no unit, so callers test this one
// result. Resolve the handle again instead of keeping the pointer across anything that may destroy
// units.
Unit *c_api_unit(UnitHandle handle)
{
    const UnitManager *manager = unit_manager();
    return manager ? manager->lookup(handle) : nullptr;
}

namespace {

// Accepts null so that the result of a failed spawn or lookup can be passed straight in.
UnitHandle handle_of(const Unit *unit)
{
    return unit ? unit->handle : NO_UNIT_HANDLE;
}

// The units spawned from a resource, or given a name; out is left empty for an unknown key.
void units_by_resource_of(World *world, u64 resource_name, Array<Unit *> &out)
{
    // A world without a lookup leaves out as the caller made it, which the callers below read as
    // no match.
    if (const WorldUnitLookup *lookup = world->unit_lookup())
        lookup->units_by_resource(IdString64::from_id(resource_name), out);
}

void units_by_name_of(World *world, u64 name, Array<Unit *> &out)
{
    if (const WorldUnitLookup *lookup = world->unit_lookup())
        lookup->units_by_name(IdString64::from_id(name), out);
}

// Reads 0 when no application is bound, so a world can still be updated without one.
f32 measured_frame_time()
{
    const ApplicationHost *application = application_c_api_application();
    return application ? application->frame_time() : 0.0f;
}

// The players hand their callback a context of their own shape; the caller's function and data travel inside it.
struct AnimationCallbackContext {
    // Copied byte by byte through the player's buffer, so it must stay trivially copyable.
    WorldAnimationCallback callback;
    void *data;
};
// The context is copied into a fixed-size buffer; a field added above that outgrows it stops the
// build here instead of overrunning the buffer.
static_assert(sizeof(AnimationCallbackContext) <= sizeof(AnimationClipCallback::context));

// Unpacks what world_c_api_update_animations packed. The bytes are copied out, not cast in place,
// because a const void pointer promises nothing about alignment. The u32 argument is dropped: the
// caller's function receives only its data.
void call_animation_callback(const void *context, u32)
{
    AnimationCallbackContext c;
    std::memcpy(&c, context, sizeof c);
    c.callback(c.data);
}

} // namespace

UnitHandle world_c_api_spawn_unit(World *world, u64 unit_name, const char *, const Matrix4x4 &pose)
{
    return handle_of(
        world->spawn_unit(IdString64::from_id(unit_name), IdString64(), pose, 0, nullptr, true, IdString64()));
}

void world_c_api_destroy_unit(World *world, UnitHandle unit)
{
    // A handle that no longer resolves is skipped, so destroying through a stale handle does
    // nothing.
    if (Unit *u = c_api_unit(unit))
        world->destroy_unit(u);
}

u32 world_c_api_num_units(World *world)
{
    return world->unit_count();
}

UnitHandle world_c_api_unit(World *world, u32 index)
{
    // The bound is tested before the world is asked, so an index equal to the count already gives
    // NO_UNIT_HANDLE.
    return index < world->unit_count() ? handle_of(world->unit(index)) : NO_UNIT_HANDLE;
}

// Gathers the units just to count them; the array lives in scratch memory that goes with the call.
// Units spawned or destroyed before a following fetch change the total, so rely on the count which
// that fetch returns.
u32 world_c_api_num_units_by_resource(World *world, u64 resource_name)
{
    TempAllocator scratch;
    Array<Unit *> units(scratch);
    units_by_resource_of(world, resource_name, units);
    return units.size();
}

u32 world_c_api_units_by_resource(World *world, u64 resource_name, u32 n, UnitHandle *out_units)
{
    TempAllocator scratch;
    Array<Unit *> units(scratch);
    units_by_resource_of(world, resource_name, units);
    // With 5 matches and n of 3, three handles are written and 3 is returned; with 2 matches, two
    // are written and out_units[2] is left alone.
    const u32 count = units.size() < n ? units.size() : n;
    for (u32 i = 0; i < count; ++i)
        out_units[i] = handle_of(units[i]);
    return count;
}

// Several units may share a name; one of them is then picked at random, so repeated calls can give
// different units.
UnitHandle world_c_api_unit_by_name(World *world, u64 name)
{
    TempAllocator scratch;
    Array<Unit *> units(scratch);
    units_by_name_of(world, name, units);
    if (units.size() == 0)
        return NO_UNIT_HANDLE;
    // A single match returns before the generator is touched, so the global random sequence
    // advances only when there is a choice to make.
    if (units.size() == 1)
        return handle_of(units[0]);
    const u32 x = advance_global_random_state();
    // Scales x from the full 32-bit range to an index below the size without a division. For 3
    // units, x = 0x80000000 gives 0x180000000, whose upper half is 1, and the largest x gives 2.
    // The product needs 64 bits: in 32 the upper half would be lost.
    const u32 index = u32((u64(x) * units.size()) >> 32);
    return handle_of(units[index]);
}

UnitHandle world_c_api_unit_by_id(World *world, u64 id)
{
    // An id of 0 counts as no id and is never looked up.
    const WorldUnitLookup *lookup = world->unit_lookup();
    return lookup && id != 0 ? handle_of(lookup->unit_by_id(id)) : NO_UNIT_HANDLE;
}

void world_c_api_link_unit(World *world, UnitHandle child, i32 child_node, UnitHandle parent, i32 parent_node)
{
    // Both handles must resolve or nothing is linked. In the casts below, node -1 becomes
    // 4294967295.
    Unit *c = c_api_unit(child);
    Unit *p = c_api_unit(parent);
    // A negative node is past every graph: the world refuses it as such.
    if (c && p)
        world->link_unit(c, u32(child_node), p, u32(parent_node));
}

void world_c_api_unlink_unit(World *world, UnitHandle unit)
{
    if (Unit *u = c_api_unit(unit))
        world->unlink_unit(u);
}

void world_c_api_update_unit(World *world, UnitHandle unit)
{
    if (Unit *u = c_api_unit(unit))
        world->update_unit(u);
}

void world_c_api_update(World *world, f32 dt)
{
    world->update(dt, measured_frame_time());
}

void world_c_api_update_animations(World *world, f32 dt, WorldAnimationCallback callback, void *data)
{
    // Without a callback no wrapper is built, so call_animation_callback never meets a null
    // function.
    if (!callback) {
        world->update_animations(dt, measured_frame_time());
        return;
    }
    // The wrapper lives in this stack frame, so the address passed below is good only until
    // update_animations returns.
    AnimationClipCallback clip_callback{call_animation_callback, {}};
    const AnimationCallbackContext context{callback, data};
    std::memcpy(clip_callback.context, &context, sizeof context);
    world->update_animations(dt, measured_frame_time(), &clip_callback);
}

void world_c_api_update_scene(World *world, f32 dt)
{
    world->update_scene(dt, measured_frame_time());
}

f32 world_c_api_time(World *world)
{
    return world->time();
}

f32 world_c_api_delta_time(World *world)
{
    return world->delta_time();
}

Level *world_c_api_load_level(World *world, u64 level_name, const char *name_text, const Matrix4x4 &pose, u64 id)
{
    // The level resource must already be loaded, as nothing here starts a load. The name text
    // serves just the log message, which shows the formatted id when the text is null.
    ResourceManager *resources = world->resource_manager();
    const void *resource = resources ? resources->get(LevelResource::RESOURCE_TYPE, level_name) : nullptr;
    if (!resource) {
        log_error("Level", format_message("Cannot load the level `%s`: its resource is not loaded",
                                          name_text ? name_text : format_id64(IdString64::from_id(level_name))));
        return nullptr;
    }
    return world->load_level(resource, pose, id);
}

void world_c_api_destroy_level(World *world, Level *level)
{
    world->destroy_level(level);
}

u32 world_c_api_num_levels(World *world)
{
    return world->level_count();
}

Level *world_c_api_level(World *world, u32 index)
{
    return index < world->level_count() ? world->level(index) : nullptr;
}

PhysicsWorld *world_c_api_physics_world(World *world)
{
    return world->physics_world();
}

ScatterSystem *world_c_api_scatter_system(World *world)
{
    return world->scatter_system();
}

Storyteller *world_c_api_storyteller(World *world)
{
    return world->storyteller();
}

VectorField *world_c_api_vector_field(World *world, u32 name)
{
    // Looking up an unknown name adds a field, so this call can change the system; null comes back
    // when the world has no such system.
    VectorFieldSystem *fields = world->vector_fields();
    return fields ? fields->find_or_create(name) : nullptr;
}

LineObject *world_c_api_create_line_object(World *world, bool flag)
{
    return world->create_line_object(flag);
}

void world_c_api_destroy_line_object(World *world, LineObject *line_object)
{
    world->destroy_line_object(line_object);
}

void world_c_api_clear_permanent_lines(World *world)
{
    world->clear_permanent_lines();
}

ShadingEnvironment *world_c_api_create_shading_environment(World *world, u64 name, const char *)
{
    // Name 0 asks for the default from the render settings. The setting's kind is tested before
    // its text is read, and a missing, non-string or empty setting leaves the name 0, which still
    // goes to the world after the warning.
    if (name == 0) {
        const RenderVariable *setting = render_settings().find(IdString32("default_shading_environment").id);
        const char *text = setting && setting->kind() == RenderVariableKind::String ? setting->c_str() : nullptr;
        if (text && *text)
            name = IdString64(text).id;
        else
            log_warning("Lua", "World.create_shading_environment: the render settings name no "
                               "\"default_shading_environment\"; the type's fallback is used");
    }
    return world->create_shading_environment(name);
}

void world_c_api_set_shading_environment(World *world, ShadingEnvironment *environment, u64 name, const char *)
{
    world->set_shading_environment(environment, name);
}

void world_c_api_destroy_shading_environment(World *world, ShadingEnvironment *environment)
{
    world->destroy_shading_environment(environment);
}

Gui *world_c_api_create_screen_gui(World *world, const f32 *position, const f32 *scale, bool immediate,
                                   bool dock_right, bool dock_top, u32 material_count, const u64 *materials)
{
    GuiWorld *guis = world->gui_world();
    if (!guis)
        return nullptr;
    // A null position or scale keeps the default held by the settings. A non-null one must point
    // to as many floats as the settings field holds, since the whole field is copied.
    ScreenGuiSettings settings;
    if (position)
        std::memcpy(settings.position, position, sizeof settings.position);
    if (scale)
        std::memcpy(settings.scale, scale, sizeof settings.scale);
    settings.immediate = immediate;
    settings.dock_right = dock_right;
    settings.dock_top = dock_top;
    return guis->create_screen_gui(settings, materials, material_count);
}

Gui *world_c_api_create_world_gui(World *world, const Matrix4x4 &pose, f32 width, f32 height, bool shadow_caster,
                                  bool immediate, u32 material_count, const u64 *materials)
{
    GuiWorld *guis = world->gui_world();
    if (!guis)
        return nullptr;
    WorldGuiSettings settings;
    settings.pose = pose;
    settings.width = width;
    settings.height = height;
    settings.immediate = immediate;
    settings.shadow_caster = shadow_caster;
    return guis->create_world_gui(settings, materials, material_count);
}

void world_c_api_destroy_gui(World *world, Gui *gui)
{
    if (GuiWorld *guis = world->gui_world())
        guis->destroy_gui(gui);
}

Gui *world_c_api_get_gui_by_id(World *world, i32 id)
{
    GuiWorld *guis = world->gui_world();
    return guis ? guis->gui_by_id(id) : nullptr;
}

VideoPlayer *world_c_api_create_video_player(World *world, u64 video, bool loop)
{
    GuiWorld *guis = world->gui_world();
    VideoPlayer *player = guis ? guis->create_video_player(IdString64::from_id(video)) : nullptr;
    // Looping is set after creation, so a player that could not be made is skipped and null is
    // returned.
    if (player)
        player->set_loop(loop);
    return player;
}

void world_c_api_destroy_video_player(World *world, VideoPlayer *player)
{
    if (GuiWorld *guis = world->gui_world())
        guis->destroy_video_player(player);
}

u32 world_c_api_create_particles(World *world, u64 effect, const char *, const Matrix4x4 &pose)
{
    ParticleWorld *particles = world->particle_world();
    // NO_EFFECT stands in for an id when the world has no particle system.
    return particles ? particles->create_particles(IdString64::from_id(effect), pose) : ParticleWorld::NO_EFFECT;
}

void world_c_api_destroy_particles(World *world, u32 id)
{
    if (ParticleWorld *particles = world->particle_world())
        particles->destroy_particles(id);
}

void world_c_api_stop_spawning_particles(World *world, u32 id)
{
    if (ParticleWorld *particles = world->particle_world())
        particles->stop_spawning_particles(id);
}

bool world_c_api_are_particles_playing(World *world, u32 id)
{
    ParticleWorld *particles = world->particle_world();
    return particles && particles->are_particles_playing(id);
}

void world_c_api_move_particles(World *world, u32 id, const Matrix4x4 &pose)
{
    if (ParticleWorld *particles = world->particle_world())
        particles->move_particles(id, pose);
}

void world_c_api_link_particles(World *world, u32 id, UnitHandle unit, u32 node, const Matrix4x4 &local_pose,
                                u32 policy)
{
    // The unit is tested for null before its world and node count are read. The node is an index:
    // with 4 nodes, 0 to 3 pass and 4 is refused.
    ParticleWorld *particles = world->particle_world();
    const Unit *u = c_api_unit(unit);
    // A unit gone (or of another world) has no graph left to follow.
    if (!particles || !u || &u->world() != world || node >= u->scene_graph.node_count)
        return;
    particles->link_particles(id, u->scene_graph, node, local_pose, policy);
}

i32 world_c_api_find_particles_variable(World *world, u64 effect, const char *, u32 name)
{
    ParticleWorld *particles = world->particle_world();
    // The index found here is what world_c_api_set_particles_variable takes. Test for -1 first:
    // passed on as a u32 it would become 4294967295.
    return particles ? particles->find_variable(IdString64::from_id(effect), name) : -1;
}

void world_c_api_set_particles_variable(World *world, u32 id, u32 index, const Vector3 &value)
{
    if (ParticleWorld *particles = world->particle_world())
        particles->set_variable(id, index, value);
}

void world_c_api_set_particles_collision_filter(World *world, u32 filter)
{
    // Takes no effect id: the filter is set on the particle world as a whole.
    if (ParticleWorld *particles = world->particle_world())
        particles->set_collision_filter(filter);
}

Matrix4x4 *world_c_api_debug_camera_pose(World *world)
{
    // The caller gets a pointer, not a copy, so writing through it changes the matrix it points
    // to.
    return world->debug_camera_pose();
}

} // namespace ironfern
