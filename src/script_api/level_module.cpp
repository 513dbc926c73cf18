/*
 * Implements the script calls on a level: flow events and variables, script data, splines,
 * volumes, nested levels, units and pose. Every binding first passes argument 1 through
 * level_argument, which yields a live Level or logs and gives null, and on null the script gets no
 * values back. Further arguments are then read through LuaStack or the index and unit helpers. Two
 * pieces of state here outlast a call: g_found, which shortens the next level lookup, and
 * g_volume_seed, which random_point_inside_volume advances.
 */
#include "script_api/level_module.h"

#include "flow/flow_instance.h"
#include "foundation/array.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "plugin/application_c_api.h"
#include "plugin/application_host.h"
#include "plugin/world_c_api.h"
#include "script/lua_stack.h"
#include "script/script_data.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_api/module_arguments.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"

#include <cmath>
#include <lua.hpp>

namespace ironfern {
namespace level_module {

const char *const M = "Level";

// The seed Level.random_point_inside_volume draws from, shared by every level for the life of the process.
u32 g_volume_seed = 0;

// A level value is a raw pointer: it is trusted only while a running world still lists it, which no freed level
// does (its tag word proves nothing once its memory has gone back).
// The last level found, valid while no level has left its world and the application is the same: scripts call
// one level's functions in runs, and searching every world's level trees each time doubled a call's cost.
struct FoundLevel {
    const void *value = nullptr;
    const void *application = nullptr;
    u64 levels_removed = 0;
};
// Each thread remembers its own last level. The initial null value never matches, because
// level_argument turns null away before comparing.
thread_local FoundLevel g_found;

Level *level_argument(lua_State *state, const char *function)
{
    const void *value = lua_type(state, 1) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, 1) : nullptr;
    if (value) {
        const void *application = application_c_api_application();
        const u64 removed = World::levels_removed();
        // An equal address alone proves nothing, since a freed level's memory can be used again,
        // so the removal count must be unchanged too. If it went from 4 to 5 since the search, the
        // worlds are searched again, even when some other level was the one removed.
        if (value == g_found.value && application == g_found.application && removed == g_found.levels_removed)
            return static_cast<Level *>(const_cast<void *>(value));
        for (u32 w = 0; w < application_c_api_num_worlds(); ++w)
            if (World *world = application_c_api_world(w))
                if (Level *level = world->find_level(value)) {
                    // The count stored is the one read before the search, so a level removed after
                    // that reading makes the next call search again. A failed search leaves the
                    // remembered level as it was.
                    g_found = {value, application, removed};
                    return level;
                }
    }
    // A light userdata is not named by its tag: the value may point at a level already freed.
    log_warning("Lua", format_message("%s: expected a Level of a running world, got %s", function,
                                      value ? "a light userdata that is no live level" : lua_type_name(state, 1)));
    return nullptr;
}

// With both numbers 0, stack positions match the script's argument numbers: index 2 is the first
// argument after the level.
LuaStack stack_of(lua_State *state)
{
    return LuaStack{state, 0, 0};
}

int trigger_event(lua_State *state)
{
    if (Level *level = level_argument(state, "Level.trigger_event"))
        level->trigger_flow_event(stack_of(state).read_id_string32(2));
    return 0;
}

int trigger_level_loaded(lua_State *state)
{
    if (Level *level = level_argument(state, "Level.trigger_level_loaded"))
        level->trigger_level_loaded();
    return 0;
}

int trigger_level_shutdown(lua_State *state)
{
    if (Level *level = level_argument(state, "Level.trigger_level_shutdown"))
        level->trigger_level_shutdown();
    return 0;
}

int trigger_level_update(lua_State *state)
{
    if (Level *level = level_argument(state, "Level.trigger_level_update"))
        level->trigger_level_update();
    return 0;
}

// Finds the storage of the flow variable named by argument 2 and reports its type. flow_variable
// reads through the returned pointer and set_flow_variable writes through it, so a script's change
// lands in the flow's own data. Callers must test for null before they use type.
void *flow_variable_of(Level *level, lua_State *state, u32 &type)
{
    // Set before the early return because the callers pass an uninitialised variable.
    type = 0;
    // The size is tested before the flow instance is touched, so a level without flow data is
    // never searched.
    if (level->flow_data_size() == 0)
        return nullptr;
    return FlowInstance::get_output(level->flow_instance(), stack_of(state).read_id_string32(2), &type);
}

int flow_variable(lua_State *state)
{
    Level *level = level_argument(state, "Level.flow_variable");
    if (!level)
        return 0;
    u32 type;
    const void *value = flow_variable_of(level, state, type);
    if (!value)
        return 0;
    // The number of results is measured, not assumed: a top of 2 before the push and 3 after it
    // returns 1, and a push that adds nothing returns none.
    const i32 top = lua_gettop(state);
    stack_of(state).push_script_value(ScriptValueType(type), value);
    return lua_gettop(state) - top;
}

int set_flow_variable(lua_State *state)
{
    Level *level = level_argument(state, "Level.set_flow_variable");
    if (!level)
        return 0;
    u32 type;
    // The variable's own type decides how argument 3 is read, not the Lua type the script passed.
    // A variable that is not found is skipped without a warning from here.
    if (void *storage = flow_variable_of(level, state, type))
        stack_of(state).read_script_value(3, ScriptValueType(type), storage);
    return 0;
}

int get_data(lua_State *state)
{
    Level *level = level_argument(state, "Level.get_data");
    return level ? script_get_data(level->script_data(), LuaStack{state, 1, 0}) : 0;
}

int has_data(lua_State *state)
{
    Level *level = level_argument(state, "Level.has_data");
    // For a refused level even this yes-or-no query returns no value, which a script sees as nil,
    // not false.
    return level ? script_has_data(level->script_data(), LuaStack{state, 1, 0}) : 0;
}

int set_data(lua_State *state)
{
    Level *level = level_argument(state, "Level.set_data");
    return level ? script_set_data(level->script_data(), LuaStack{state, 1, 0}) : 0;
}

// Navigation meshes come with the physics navigation library; until then a level has none to hand out.
int navigation_mesh(lua_State *state)
{
    // The level is still checked, so a bad argument is logged as in the other calls. A live level
    // gives one explicit nil, a bad one no value at all.
    if (!level_argument(state, "Level.navigation_mesh"))
        return 0;
    lua_pushnil(state);
    return 1;
}

// Leaves one new table on the stack, with the points at keys 1 to point_count whatever the script
// index offset is. Callers return 1 for it.
void push_spline(lua_State *state, const LevelSpline &spline)
{
    lua_createtable(state, i32(spline.point_count), 0);
    const LuaStack stack = stack_of(state);
    for (u32 i = 0; i < spline.point_count; ++i) {
        const Vector3 &p = spline.points[i];
        stack.push_vector3(p.x, p.y, p.z);
        lua_rawseti(state, -2, i32(i + 1));
    }
}

int spline(lua_State *state)
{
    Level *level = level_argument(state, "Level.spline");
    if (!level)
        return 0;
    push_spline(state, level->spline(stack_of(state).read_id_string32(2)));
    return 1;
}

int num_splines(lua_State *state)
{
    Level *level = level_argument(state, "Level.num_splines");
    if (!level)
        return 0;
    lua_pushinteger(state, level->num_splines());
    return 1;
}

// The engine index of the script index at index, or 0xffffffff (no entry) for one no u32 holds.
u32 index_argument(lua_State *state, i32 index)
{
    return node_index_or_none(state, index);
}

int spline_by_index(lua_State *state)
{
    Level *level = level_argument(state, "Level.spline_by_index");
    if (!level)
        return 0;
    const u32 i = index_argument(state, 2);
    // The 0xffffffff that index_argument gives for an unusable index fails this bound test as
    // well. A default LevelSpline then stands in, so the script gets a table for a bad index and
    // no value only for a bad level.
    push_spline(state, i < level->num_splines() ? level->spline_by_index(i) : LevelSpline{});
    return 1;
}

int has_volume(lua_State *state)
{
    Level *level = level_argument(state, "Level.has_volume");
    if (!level)
        return 0;
    TempAllocator scratch;
    Array<const LevelVolumeRecord *> volumes(scratch);
    // A name can match several volumes, so the lookup fills an array, held in scratch memory that
    // lasts until the function returns.
    LevelResource::find_volumes(level->resource(), stack_of(state).read_id_string32(2), volumes);
    lua_pushboolean(state, !volumes.empty());
    return 1;
}

int is_point_inside_volume(lua_State *state)
{
    const char *const function = "Level.is_point_inside_volume";
    Level *level = level_argument(state, function);
    if (!level)
        return 0;
    // Checked before any volume is looked up. A third argument that is no vector returns no value,
    // which keeps it apart from a point that is simply outside.
    const f32 *p = temp_argument(state, 3, VECTOR3_TAG, function);
    if (!p)
        return 0;
    TempAllocator scratch;
    Array<const LevelVolumeRecord *> volumes(scratch);
    LevelResource::find_volumes(level->resource(), stack_of(state).read_id_string32(2), volumes);
    bool inside = false;
    // Volumes of the same name act as one area: the loop stops at the first that contains the
    // point, and with no match, or no volume at all, the answer is false.
    for (u32 i = 0; i < volumes.size() && !inside; ++i)
        inside = Level::is_point_in_volume(*volumes[i], Vector3{p[0], p[1], p[2]}, *level);
    lua_pushboolean(state, inside);
    return 1;
}

// One draw from seed: the volume, then the point in it. False, with seed untouched, when the level has no volume
// of that name (there is nothing to index) or the chosen one has no triangle to draw from.
bool draw_volume_point(lua_State *state, const Level &level, u32 &seed, Vector3 &point)
{
    TempAllocator scratch;
    Array<const LevelVolumeRecord *> volumes(scratch);
    LevelResource::find_volumes(level.resource(), stack_of(state).read_id_string32(2), volumes);
    if (volumes.empty())
        return false;
    // One linear congruential step, wrapping modulo 2^32; a seed of 0 gives 1013904223.
    u32 s = seed * 1664525u + 1013904223u;
    // Scales s to the array without a division: 5 volumes and s = 1013904223 give 5069521115,
    // whose upper 32 bits are 1, so the second volume is chosen. As s is below 2^32, the result is
    // always below the size.
    const u32 chosen = u32((u64(volumes.size()) * s) >> 32);
    if (!Level::random_point_inside_volume(*volumes[chosen], level.pose(), s, point))
        return false;
    // Both failures return before this line, and since the draw works on the copy s, a failed call
    // does not disturb the sequence.
    seed = s;
    return true;
}

int random_point_inside_volume(lua_State *state)
{
    Level *level = level_argument(state, "Level.random_point_inside_volume");
    Vector3 point;
    // Calls on any level advance the same seed, so the point depends on all draws before it. A
    // script that needs its own repeatable sequence uses next_random_point_inside_volume.
    if (!level || !draw_volume_point(state, *level, g_volume_seed, point))
        return 0;
    stack_of(state).push_vector3(point.x, point.y, point.z);
    return 1;
}

int next_random_point_inside_volume(lua_State *state)
{
    Level *level = level_argument(state, "Level.next_random_point_inside_volume");
    if (!level)
        return 0;
    // Seeds are handed out as signed 32-bit integers; any number a script passes is taken modulo 2^32.
    const f64 given = lua_tonumber(state, 3);
    // fmod comes first to bring the number into the range of i64, and the step through i64 lets
    // negatives wrap: -1 becomes 4294967295 and 4294967297 becomes 1. NaN and the infinities give
    // 0, as fmod has no usable result for them.
    u32 seed = std::isfinite(given) ? u32(i64(std::fmod(given, 4294967296.0))) : 0u;
    Vector3 point;
    if (!draw_volume_point(state, *level, seed, point))
        return 0;
    // The new seed is the first result and the point the second; the script passes the seed back
    // as argument 3 to continue. Seeds from 2147483648 up come out negative, 4294967295 as -1, and
    // the conversion above restores them.
    lua_pushinteger(state, i32(seed));
    stack_of(state).push_vector3(point.x, point.y, point.z);
    return 2;
}

int num_nested_levels(lua_State *state)
{
    Level *level = level_argument(state, "Level.num_nested_levels");
    if (!level)
        return 0;
    lua_pushinteger(state, level->nested_level_count());
    return 1;
}

int nested_levels(lua_State *state)
{
    Level *level = level_argument(state, "Level.nested_levels");
    if (!level)
        return 0;
    const u32 count = level->nested_level_count();
    lua_createtable(state, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        // The raw pointer is the same form level_argument accepts, so a script can pass each
        // element on as a level.
        lua_pushlightuserdata(state, level->nested_level(i));
        lua_rawseti(state, -2, i32(i + 1));
    }
    return 1;
}

int units(lua_State *state)
{
    Level *level = level_argument(state, "Level.units");
    if (!level)
        return 0;
    const u32 count = level->unit_count();
    lua_createtable(state, i32(count), 0);
    // Counted apart from i because unit_by_index can give null. With units at 0 and 2 only, they
    // land at keys 1 and 2, so a position in this table need not agree with Level.unit_index.
    i32 n = 0;
    for (u32 i = 0; i < count; ++i)
        if (const Unit *unit = level->unit_by_index(i)) {
            lua_pushlightuserdata(state, unit_script_value(unit->handle));
            lua_rawseti(state, -2, ++n);
        }
    return 1;
}

int unit_index(lua_State *state)
{
    Level *level = level_argument(state, "Level.unit_index");
    if (!level)
        return 0;
    const i32 i = level->unit_index(c_api_unit(unit_argument(state, 2, "Level.unit_index")));
    // A negative index means the unit has no place in this level; the script then gets no value.
    if (i < 0)
        return 0;
    // Adds the offset that unit_by_index takes off again: with an offset of 1, engine index 0 is
    // handed out as 1.
    lua_pushinteger(state, i + script_index_offset());
    return 1;
}

int unit_by_index(lua_State *state)
{
    Level *level = level_argument(state, "Level.unit_by_index");
    if (!level)
        return 0;
    // No bound is tested here: an index without a unit, including the 0xffffffff of an unusable
    // argument, is left to unit_by_index to answer with null.
    const Unit *unit = level->unit_by_index(index_argument(state, 2));
    if (!unit)
        return 0;
    lua_pushlightuserdata(state, unit_script_value(unit->handle));
    return 1;
}

int spawn_background(lua_State *state)
{
    if (Level *level = level_argument(state, "Level.spawn_background"))
        level->spawn_background_units(nullptr, nullptr);
    return 0;
}

int world(lua_State *state)
{
    Level *level = level_argument(state, "Level.world");
    if (!level)
        return 0;
    // Unlike levels and units, which are handed out as light userdata, the world goes through
    // push_cached_userdata under the type name "World".
    push_cached_userdata(state, &level->world(), "World");
    return 1;
}

int pose(lua_State *state)
{
    Level *level = level_argument(state, "Level.pose");
    if (!level)
        return 0;
    stack_of(state).push_matrix4x4(level->pose());
    return 1;
}

} // namespace level_module

// The bindings need no host of their own, because level_argument reaches the running worlds
// through application_c_api.
void register_level_module(lua_State *state, ApplicationHost &)
{
    namespace lm = level_module;
    static const ScriptFunctionEntry functions[] = {
        {"trigger_event", lm::trigger_event},
        {"trigger_level_loaded", lm::trigger_level_loaded},
        {"trigger_level_shutdown", lm::trigger_level_shutdown},
        {"trigger_level_update", lm::trigger_level_update},
        {"flow_variable", lm::flow_variable},
        {"set_flow_variable", lm::set_flow_variable},
        {"get_data", lm::get_data},
        {"has_data", lm::has_data},
        {"set_data", lm::set_data},
        {"navigation_mesh", lm::navigation_mesh},
        {"spline", lm::spline},
        {"num_splines", lm::num_splines},
        {"spline_by_index", lm::spline_by_index},
        {"has_volume", lm::has_volume},
        {"is_point_inside_volume", lm::is_point_inside_volume},
        {"random_point_inside_volume", lm::random_point_inside_volume},
        {"next_random_point_inside_volume", lm::next_random_point_inside_volume},
        {"num_nested_levels", lm::num_nested_levels},
        {"nested_levels", lm::nested_levels},
        {"units", lm::units},
        {"unit_index", lm::unit_index},
        {"unit_by_index", lm::unit_by_index},
        {"spawn_background", lm::spawn_background},
        {"world", lm::world},
        {"pose", lm::pose}};
    register_script_functions(state, lm::M, functions);
    // The old name stays registered with a message that sends script authors to its replacement.
    register_script_removed_function(state, lm::M, "object_set_names",
                                     "Level.object_set_names has been deprecated. Use LevelResource.object_set_names "
                                     "instead.");
}

} // namespace ironfern
