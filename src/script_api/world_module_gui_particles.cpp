/*
 * Binds guis, video players and particle effects of a world to Lua. Each binding resolves its
 * world first, then turns the script's arguments into engine values and passes them to a World
 * entry of the C API; a missing world or an unusable required argument ends it before that call.
 * Guis travel as light userdata, video players as cached userdata that is forgotten before the
 * player is destroyed, and effects as plain numbers checked by effect_id. Creating and moving an
 * effect share one pose helper, so both read position, rotation and scale alike.
 */
#include "foundation/array.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "gui/video_player.h"
#include "particles/particle_world.h"
#include "plugin/world_c_api.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_api/module_arguments.h"
#include "world/unit.h"
#include "world/world.h"

#include <cmath>
#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace world_module {
// Every binding below calls this first and gives up on null before it reads another argument.
World *world_argument(lua_State *state, const char *function);
} // namespace world_module

namespace world_module_objects {

const char *const M = "World";
const char *const MATERIAL_OPTION_WARNING = "Setting materials when creating a gui is deprecated. Please assign "
                                            "materials when creating the gui components.";

using world_module::world_argument;

// The option at index as text; a value that is no string (or number) matches no option and is skipped.
const char *option_at(lua_State *state, i32 index)
{
    // lua_tostring gives null for a table, a boolean or nil, and callers pass the result straight
    // to strcmp, so those kinds get a text of their own. A number is converted in place, which
    // turns its stack slot into a string.
    const int kind = lua_type(state, index);
    return kind == LUA_TSTRING || kind == LUA_TNUMBER ? lua_tostring(state, index) : "";
}

// The material names of a GUI's "material" options, the first of which warns once per call.
struct GuiMaterials {
    explicit GuiMaterials(Allocator &allocator) : names(allocator) {}
    void add(lua_State *state, i32 index)
    {
        if (!warned)
            log_warning("Lua", MATERIAL_OPTION_WARNING);
        warned = true;
        names.push_back(LuaStack{state, 0, 0}.read_id_string64(index));
    }
    // Null goes with a count of zero: a call without materials passes no array at all.
    const u64 *data() const { return names.empty() ? nullptr : names.data(); }
    Array<u64> names;
    bool warned = false;
};

// A null gui becomes nil, which a script can test as false.
void push_gui(lua_State *state, Gui *gui)
{
    if (gui)
        lua_pushlightuserdata(state, gui);
    else
        lua_pushnil(state);
}

// Arguments are the world, an optional x and y, then options in any order. For (world, 10, 20,
// "scale", 2, 3, "immediate") the position takes arguments 2 and 3, the loop starts at 4, scale
// jumps to 7 and immediate ends the loop at 8.
int create_screen_gui(lua_State *state)
{
    World *world = world_argument(state, "World.create_screen_gui");
    if (!world)
        return 0;
    const i32 count = lua_gettop(state);
    f32 position[2] = {0, 0};
    f32 scale[2] = {1, 1};
    i32 i = 2;
    // A number at 2 means a position was given, and a third argument must exist to be its y.
    // Otherwise the options start at 2 and the position stays at 0, 0.
    if (count > 2 && lua_type(state, 2) == LUA_TNUMBER) {
        position[0] = f32(lua_tonumber(state, 2));
        position[1] = f32(lua_tonumber(state, 3));
        i = 4;
    }
    bool immediate = false, dock_right = false, dock_top = false;
    TempAllocator scratch;
    // Declared after scratch so that it is destroyed first, while the allocator behind its array
    // still exists.
    GuiMaterials materials(scratch);
    while (i <= count) {
        const char *option = option_at(state, i);
        if (std::strcmp(option, "scale") == 0) {
            // A factor that is missing or no number is read as 0, not as the default 1.
            scale[0] = f32(lua_tonumber(state, i + 1));
            scale[1] = f32(lua_tonumber(state, i + 2));
            i += 3;
            continue;
        }
        if (std::strcmp(option, "immediate") == 0)
            immediate = true;
        else if (std::strcmp(option, "dock_right") == 0)
            dock_right = true;
        else if (std::strcmp(option, "dock_top") == 0)
            dock_top = true;
        else if (std::strcmp(option, "material") == 0) {
            // The name is consumed together with its option, so a material named like an option
            // word, such as immediate, does not switch that option on.
            materials.add(state, i + 1);
            ++i;
        }
        ++i;
    }
    push_gui(state, world_c_api_create_screen_gui(world, position, scale, immediate, dock_right, dock_top,
                                                  materials.names.size(), materials.data()));
    return 1;
}

int create_world_gui(lua_State *state)
{
    const char *const function = "World.create_world_gui";
    World *world = world_argument(state, function);
    if (!world)
        return 0;
    const f32 *m = temp_argument(state, 2, MATRIX4X4_TAG, function);
    if (!m)
        return 0;
    Matrix4x4 pose;
    std::memcpy(pose.m, m, sizeof pose.m);
    // Width and height have fixed places and no defaults: left out or not numeric, they are 0. The
    // options therefore start at 5.
    const f32 width = f32(lua_tonumber(state, 3));
    const f32 height = f32(lua_tonumber(state, 4));
    bool immediate = false, shadow_caster = false;
    TempAllocator scratch;
    GuiMaterials materials(scratch);
    const i32 count = lua_gettop(state);
    for (i32 i = 5; i <= count; ++i) {
        const char *option = option_at(state, i);
        if (std::strcmp(option, "immediate") == 0)
            immediate = true;
        else if (std::strcmp(option, "material") == 0)
            materials.add(state, ++i);
        else if (std::strcmp(option, "shadow_caster") == 0)
            shadow_caster = true;
    }
    push_gui(state, world_c_api_create_world_gui(world, pose, width, height, shadow_caster, immediate,
                                                 materials.names.size(), materials.data()));
    return 1;
}

// Only compared with the GUI world's own GUIs, so any other value is refused without being read.
int destroy_gui(lua_State *state)
{
    World *world = world_argument(state, "World.destroy_gui");
    if (!world)
        return 0;
    void *gui = lua_type(state, 2) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, 2) : nullptr;
    if (gui)
        world_c_api_destroy_gui(world, static_cast<Gui *>(gui));
    return 0;
}

int get_gui_by_id(lua_State *state)
{
    World *world = world_argument(state, "World.get_gui_by_id");
    if (!world)
        return 0;
    const f64 id = lua_tonumber(state, 2);
    // The range is tested before the cast because C++ defines no result for a double outside i32;
    // NaN fails both tests. A fraction is cut towards zero, so 3.7 asks for gui 3.
    Gui *gui = id >= -2147483648.0 && id < 2147483648.0 ? world_c_api_get_gui_by_id(world, i32(id)) : nullptr;
    lua_pushlightuserdata(state, gui);
    return 1;
}

const char *const VIDEO_PLAYER = "VideoPlayer";

int create_video_player(lua_State *state)
{
    World *world = world_argument(state, "World.create_video_player");
    if (!world)
        return 0;
    const u64 video = LuaStack{state, 0, 0}.read_id_string64(2);
    // Looping is the default only when the argument is left out. An explicit nil counts as given
    // and turns it off, as false does.
    const bool loop = lua_gettop(state) < 3 || lua_toboolean(state, 3) != 0;
    VideoPlayer *player = world_c_api_create_video_player(world, video, loop);
    if (!player) {
        lua_pushnil(state);
        return 1;
    }
    // Pushed under the same module name that destroy_video_player asks for when it reads the value
    // back.
    push_cached_userdata(state, player, VIDEO_PLAYER);
    return 1;
}

// The player's value is forgotten with it, so a script still holding it reaches nothing.
int destroy_video_player(lua_State *state)
{
    World *world = world_argument(state, "World.destroy_video_player");
    if (!world)
        return 0;
    void *player = cached_object_argument(state, 2, VIDEO_PLAYER, "World.destroy_video_player");
    if (!player)
        return 0;
    // This comes before the destroy, while the address still belongs to this player; afterwards a
    // new object could be given the same address.
    forget_object_userdata(state, player);
    world_c_api_destroy_video_player(world, static_cast<VideoPlayer *>(player));
    return 0;
}

// An effect id as the particle world gave it: no u32 (negative, too large, NaN, not a number) names no effect.
bool effect_id(lua_State *state, i32 index, u32 &out_id)
{
    const f64 id = lua_tonumber(state, index);
    // Written as a negated range so that NaN, which fails both comparisons, is refused before the
    // cast. 4294967295 still passes, 4294967296 does not, and 7.9 becomes 7.
    if (!(id >= 0 && id < 4294967296.0))
        return false;
    out_id = u32(id);
    return true;
}

// The pose of a position at first, a rotation after it when given (and not nil) and a scale after that, which
// replaces the rotation's axis lengths. False, with a warning, when one of them is of the wrong kind.
bool effect_pose(lua_State *state, i32 first, const char *function, Matrix4x4 &pose)
{
    // The position is the one required part. After a false return the pose may be unset or half
    // built, so callers must not use it.
    const f32 *position = temp_argument(state, first, VECTOR3_TAG, function);
    if (!position)
        return false;
    const i32 count = lua_gettop(state);
    f32 rotation[4] = {0, 0, 0, 1};
    // The count is tested first because lua_isnil is false for an argument that was left out.
    // Accepting nil lets a script give a scale without a rotation.
    if (count > first && !lua_isnil(state, first + 1)) {
        const f32 *q = temp_argument(state, first + 1, VECTOR4_TAG, function);
        if (!q)
            return false;
        std::memcpy(rotation, q, sizeof rotation);
    }
    const Matrix3x3 r = Matrix3x3::from_quaternion({rotation[0], rotation[1], rotation[2], rotation[3]});
    pose = Matrix4x4::identity();
    // Each matrix row starts with the three components of one axis; the fourth entry keeps its
    // value from the identity.
    for (u32 row = 0; row < 3; ++row)
        for (u32 c = 0; c < 3; ++c)
            pose.m[4 * row + c] = r.m[3 * row + c];
    if (count > first + 1 && !lua_isnil(state, first + 2)) {
        const f32 *scale = temp_argument(state, first + 2, VECTOR3_TAG, function);
        if (!scale)
            return false;
        for (u32 row = 0; row < 3; ++row) {
            f32 *axis = pose.m + 4 * row;
            // Dividing by the measured length makes the scale the final length of the axis instead
            // of multiplying what is there: an axis (0, 2, 0) with scale 3 gets the factor 1.5 and
            // ends as (0, 3, 0).
            const f32 length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
            // A degenerate rotation has no direction to scale along; the axis stays zero rather than turning NaN.
            const f32 factor = length != 0 ? scale[row] / length : 0;
            for (u32 c = 0; c < 3; ++c)
                axis[c] *= factor;
        }
    }
    // The position has a row of its own, which the scaling above does not touch, so it is never
    // scaled.
    pose.m[12] = position[0];
    pose.m[13] = position[1];
    pose.m[14] = position[2];
    return true;
}

// Unlike option_at this refuses numbers, so their stack slots are not rewritten as text. The
// pointer belongs to Lua and is good while the string stays on the stack.
const char *name_text(lua_State *state, i32 index)
{
    return lua_type(state, index) == LUA_TSTRING ? lua_tostring(state, index) : nullptr;
}

int create_particles(lua_State *state)
{
    const char *const function = "World.create_particles";
    World *world = world_argument(state, function);
    Matrix4x4 pose;
    // The pose begins at 3, which puts the rotation at 4 and the scale at 5. A bad pose ends the
    // call before an effect is created.
    if (!world || !effect_pose(state, 3, function, pose))
        return 0;
    const u64 effect = LuaStack{state, 0, 0}.read_id_string64(2);
    const u32 id = world_c_api_create_particles(world, effect, name_text(state, 2), pose);
    // Without particles no effect starts: there is no id to hand out.
    if (id == ParticleWorld::NO_EFFECT)
        return 0;
    lua_pushinteger(state, lua_Integer(id));
    return 1;
}

int destroy_particles(lua_State *state)
{
    World *world = world_argument(state, "World.destroy_particles");
    u32 id;
    // The id is set only when effect_id returns true, so the test has to come before its use.
    if (world && effect_id(state, 2, id))
        world_c_api_destroy_particles(world, id);
    return 0;
}

int stop_spawning_particles(lua_State *state)
{
    World *world = world_argument(state, "World.stop_spawning_particles");
    u32 id;
    if (world && effect_id(state, 2, id))
        world_c_api_stop_spawning_particles(world, id);
    return 0;
}

int are_particles_playing(lua_State *state)
{
    World *world = world_argument(state, "World.are_particles_playing");
    if (!world)
        return 0;
    u32 id;
    // A bad id is answered with false, while a missing world gives no value at all.
    lua_pushboolean(state, effect_id(state, 2, id) && world_c_api_are_particles_playing(world, id));
    return 1;
}

int move_particles(lua_State *state)
{
    const char *const function = "World.move_particles";
    World *world = world_argument(state, function);
    Matrix4x4 pose;
    u32 id;
    // The id is tested before the pose, so a bad id ends the call without a pose warning. The pose
    // is built whole: a rotation or scale left out is passed on as none, not as the effect's
    // present one.
    if (world && effect_id(state, 2, id) && effect_pose(state, 3, function, pose))
        world_c_api_move_particles(world, id, pose);
    return 0;
}

// Matched as whole strings: a longer word or one in another case falls to destroy.
u32 orphaned_policy(lua_State *state, i32 index)
{
    // A policy left out, or one that is no string, also ends at ORPHAN_DESTROY.
    const char *policy = lua_type(state, index) == LUA_TSTRING ? lua_tostring(state, index) : "";
    if (std::strcmp(policy, "stop") == 0)
        return ParticleWorld::ORPHAN_STOP;
    if (std::strcmp(policy, "unlink") == 0)
        return ParticleWorld::ORPHAN_UNLINK;
    return ParticleWorld::ORPHAN_DESTROY;
}

int link_particles(lua_State *state)
{
    const char *const function = "World.link_particles";
    World *world = world_argument(state, function);
    u32 id;
    if (!world || !effect_id(state, 2, id))
        return 0;
    const UnitHandle unit = unit_argument(state, 3, function);
    // The local pose is required: without a matrix at 5 nothing is linked, whatever the unit and
    // the node are.
    const f32 *local = temp_argument(state, 5, MATRIX4X4_TAG, function);
    if (!local)
        return 0;
    Matrix4x4 pose;
    std::memcpy(pose.m, local, sizeof pose.m);
    world_c_api_link_particles(world, id, unit, node_index_or_none(state, 4), pose, orphaned_policy(state, 6));
    return 0;
}

int find_particles_variable(lua_State *state)
{
    World *world = world_argument(state, "World.find_particles_variable");
    if (!world)
        return 0;
    const LuaStack stack{state, 0, 0};
    const i32 index = world_c_api_find_particles_variable(world, stack.read_id_string64(2), name_text(state, 2),
                                                          stack.read_id_string32(3));
    // The index leaves in script numbering: with an offset of 1, engine index 0 is pushed as 1.
    lua_pushinteger(state, index + script_index_offset());
    return 1;
}

int set_particles_variable(lua_State *state)
{
    const char *const function = "World.set_particles_variable";
    World *world = world_argument(state, function);
    u32 id;
    if (!world || !effect_id(state, 2, id))
        return 0;
    // 0xffffffff marks an index that cannot be used. Both arguments are read before either is
    // tested, so a wrong value at 4 warns even when the index is bad as well.
    const u32 index = node_index_or_none(state, 3);
    const f32 *value = temp_argument(state, 4, VECTOR3_TAG, function);
    if (index == 0xffffffffu || !value)
        return 0;
    world_c_api_set_particles_variable(world, id, index, Vector3{value[0], value[1], value[2]});
    return 0;
}

int set_particles_collision_filter(lua_State *state)
{
    // Takes no effect id: the filter is set on the world, not on one effect.
    if (World *world = world_argument(state, "World.set_particles_collision_filter"))
        world_c_api_set_particles_collision_filter(world, LuaStack{state, 0, 0}.read_id_string32(2));
    return 0;
}

} // namespace world_module_objects

void register_world_gui_and_particle_functions(lua_State *state)
{
    namespace wmo = world_module_objects;
    static const ScriptFunctionEntry functions[] = {
        {"create_screen_gui", wmo::create_screen_gui},
        {"create_world_gui", wmo::create_world_gui},
        {"destroy_gui", wmo::destroy_gui},
        {"get_gui_by_id", wmo::get_gui_by_id},
        {"create_video_player", wmo::create_video_player},
        {"destroy_video_player", wmo::destroy_video_player},
        {"create_particles", wmo::create_particles},
        {"destroy_particles", wmo::destroy_particles},
        {"stop_spawning_particles", wmo::stop_spawning_particles},
        {"are_particles_playing", wmo::are_particles_playing},
        {"move_particles", wmo::move_particles},
        {"link_particles", wmo::link_particles},
        {"find_particles_variable", wmo::find_particles_variable},
        {"set_particles_variable", wmo::set_particles_variable},
        {"set_particles_collision_filter", wmo::set_particles_collision_filter}};
    register_script_functions(state, wmo::M, functions);
    // Players reach scripts as userdata whose metatable is the VideoPlayer module: it must be a table before the
    // first player is pushed, whether or not the VideoPlayer functions are registered yet.
    ensure_script_module(state, wmo::VIDEO_PLAYER);
    // ensure_script_module leaves the module table on the stack; popping it hands the stack back
    // as it was.
    lua_pop(state, 1);
}

} // namespace ironfern
