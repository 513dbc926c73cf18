/*
 * Binds the World functions for Lua. Apart from equal and replay, a binding starts by having
 * world_argument check the value at index 1 and returns no result when that yields null; it then
 * reads its other arguments and calls the world C API or the World itself. Units cross to Lua as
 * handles, while levels, line objects, shading environments and vector fields cross as pointers in
 * light userdata. Unit poses and level poses have separate readers with different argument rules.
 * The functions that update the whole world or its animations or scene share a time step check and
 * a guard against nesting, and both must pass before anything is updated.
 */
#include "script_api/world_module.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "plugin/application_host.h"
#include "plugin/world_c_api.h"
#include "render/material_resource.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/lua_stack.h"
#include "script/script_data.h"
#include "script/script_registration.h"
#include "script_api/module_arguments.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"

#include <cmath>

namespace ironfern {
namespace world_module {

// The name does double duty: functions are registered under it, and world values are checked
// against it, so the two cannot drift apart.
const char *const M = "World";
// At least this many handles are asked for at once, so small lists cost one scratch block of a fixed size.
const u32 MIN_UNIT_SCRATCH = 10;

// Callers must test for null and return 0 at once. A script then gets no value at all from the
// call, not an error.
World *world_argument(lua_State *state, const char *function)
{
    return static_cast<World *>(cached_object_argument(state, 1, M, function));
}

// What Lua holds comes from the handle, not from a Unit pointer, so a script that keeps the value
// after the unit is destroyed does not hold a dangling address.
void push_unit(lua_State *state, UnitHandle handle)
{
    lua_pushlightuserdata(state, unit_script_value(handle));
}

// The pose that starts at argument 3 (a Matrix4x4, or a Vector3 and / or a Quaternion); answers the index after it.
i32 read_spawn_pose(lua_State *state, Matrix4x4 &pose)
{
    pose = Matrix4x4::identity();
    // The index moves on only past a value that was taken. With position and rotation given the
    // result is 5, with just one of them 4, with neither 3. The order is fixed: a position after a
    // rotation is not read here and is left for the caller as its next argument.
    i32 a = 3;
    if (const f32 *m = temp_of_kind(state, a, MATRIX4X4_TAG)) {
        std::memcpy(pose.m, m, sizeof pose.m);
        return a + 1;
    }
    if (const f32 *v = temp_of_kind(state, a, VECTOR3_TAG)) {
        // Elements 12 to 14 are the fourth row, which holds the translation; the rotation fills
        // the first three columns of the rows above. A part that is not given keeps its identity
        // values.
        pose.m[12] = v[0];
        pose.m[13] = v[1];
        pose.m[14] = v[2];
        ++a;
    }
    if (const f32 *q = temp_of_kind(state, a, VECTOR4_TAG)) {
        const Matrix3x3 r = Matrix3x3::from_quaternion({q[0], q[1], q[2], q[3]});
        // The 3x3 matrix has rows of three and the pose rows of four, hence the two strides: row
        // 1, column 2 goes from r.m[5] to pose.m[6].
        for (u32 row = 0; row < 3; ++row)
            for (u32 c = 0; c < 3; ++c)
                pose.m[4 * row + c] = r.m[3 * row + c];
        ++a;
    }
    return a;
}

// Each pair of the table names a slot and the material it takes; a material that is not loaded is reported, and the
// slot then takes what the resource manager answers in its place (the material type's fallback, or none).
void apply_material_table(lua_State *state, i32 table, Unit *unit)
{
    ResourceManager *resources = unit->world().resource_manager();
    const LuaStack stack{state, 0, 0};
    // The nil is the start key lua_next needs. Each round leaves the key at -2 and the value at
    // -1, and only the value is popped, since the next lua_next call takes the key to find its
    // successor.
    lua_pushnil(state);
    while (lua_next(state, table) != 0) {
        const u32 slot = stack.read_id_string32(-2);
        const u64 material = stack.read_id_string64(-1);
        const bool loaded = resources && resources->can_get(MaterialResource::RESOURCE_TYPE, material);
        if (!loaded)
            log_warning("Lua", format_message("Missing material referred to by the unit `%s`",
                                              format_id64(Unit::resource_name(unit))));
        const auto *resource =
            resources ? static_cast<const MaterialResource *>(resources->get(MaterialResource::RESOURCE_TYPE, material))
                      : nullptr;
        unit->set_material(IdString32::from_id(slot), resource);
        lua_pop(state, 1);
    }
}

// Arguments are the world, the unit's name, an optional pose, then optionally a material or a
// table of materials, and a flag for events. Where the pose ends decides where the last two are,
// so read_spawn_pose has to run first.
int spawn_unit(lua_State *state)
{
    World *world = world_argument(state, "World.spawn_unit");
    if (!world)
        return 0;
    const LuaStack stack{state, 0, 0};
    const u64 name = stack.read_id_string64(2);
    // The text is kept only when the script passed a string; for a name given as an id it is null
    // and the id alone identifies the resource. The pointer stays valid because the string remains
    // at index 2.
    const char *text = lua_type(state, 2) == LUA_TSTRING ? lua_tostring(state, 2) : nullptr;
    Matrix4x4 pose;
    const i32 a = read_spawn_pose(state, pose);
    const i32 count = lua_gettop(state);
    UnitHandle handle = NO_UNIT_HANDLE;
    // With a pose at 3 and nothing after it, a is 4 and count is 3, so there is neither material
    // nor flag and the short C API call is enough. An explicit nil at 4 makes count 4 and takes
    // the longer way.
    if (count < a) {
        handle = world_c_api_spawn_unit(world, name, text, pose);
    } else {
        const int kind = lua_type(state, a);
        u64 material = 0;
        if (kind == LUA_TLIGHTUSERDATA) {
            // Only an id: any other engine value (a stale pose among them) has no name to read.
            if (!temp_argument(state, a, ID_STRING64_TAG, "World.spawn_unit"))
                return 0;
            material = stack.read_id_string64(a);
        } else if (kind != LUA_TNIL && kind != LUA_TTABLE) {
            material = stack.read_id_string64(a);
        }
        // Events are on unless the script passes an explicit false: a missing or nil flag counts
        // as true, which lua_toboolean alone would read as false.
        const bool events = count < a + 1 || lua_isnil(state, a + 1) || lua_toboolean(state, a + 1);
        Unit *unit = world->spawn_unit(IdString64::from_id(name), IdString64::from_id(material), pose, 0, nullptr,
                                       events, IdString64());
        handle = unit ? unit->handle : NO_UNIT_HANDLE;
        // A table is applied after the spawn, because its slots can only be set on a unit that
        // exists. Until then material is 0, as it also is for nil.
        if (unit && kind == LUA_TTABLE)
            apply_material_table(state, a, unit);
    }
    if (handle == NO_UNIT_HANDLE)
        return 0;
    push_unit(state, handle);
    return 1;
}

// The world is checked first, and without a usable one the unit argument is not looked at.
int destroy_unit(lua_State *state)
{
    if (World *world = world_argument(state, "World.destroy_unit"))
        world_c_api_destroy_unit(world, unit_argument(state, 2, "World.destroy_unit"));
    return 0;
}

int num_units(lua_State *state)
{
    World *world = world_argument(state, "World.num_units");
    if (!world)
        return 0;
    lua_pushinteger(state, world_c_api_num_units(world));
    return 1;
}

int units(lua_State *state)
{
    World *world = world_argument(state, "World.units");
    if (!world)
        return 0;
    const u32 count = world_c_api_num_units(world);
    // The table is sized up front and filled as a snapshot: world index 0 goes to Lua index 1.
    // Later spawns do not change a table already returned, nor does writing to the table change
    // the world.
    lua_createtable(state, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        push_unit(state, world_c_api_unit(world, i));
        lua_rawseti(state, -2, i32(i + 1));
    }
    return 1;
}

// Works in two passes: the first asks only for the number, the second fills a buffer of at least
// that size. A name without units returns an empty table, so scripts can loop over the result
// without testing for nil.
int units_by_resource(lua_State *state)
{
    World *world = world_argument(state, "World.units_by_resource");
    if (!world)
        return 0;
    const u64 resource = LuaStack{state, 0, 0}.read_id_string64(2);
    const u32 n = world_c_api_num_units_by_resource(world, resource);
    if (n == 0) {
        lua_createtable(state, 0, 0);
        return 1;
    }
    TempAllocator scratch;
    // Declared after the scratch allocator it draws from, so it is destroyed first, while its
    // memory still exists.
    Array<UnitHandle> handles(scratch);
    handles.resize(n > MIN_UNIT_SCRATCH ? n : MIN_UNIT_SCRATCH);
    // The limit passed is n, not the size of the buffer: for 3 units the buffer has 10 entries,
    // but 3 is the most that may be written. The loop goes by the count answered here, so unused
    // entries are not read.
    const u32 count = world_c_api_units_by_resource(world, resource, n, handles.data());
    lua_createtable(state, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        push_unit(state, handles[i]);
        lua_rawseti(state, -2, i32(i + 1));
    }
    return 1;
}

// When there is no such unit the call returns no value, which a script sees as nil when it assigns
// the result.
int unit_by_name(lua_State *state)
{
    World *world = world_argument(state, "World.unit_by_name");
    if (!world)
        return 0;
    const UnitHandle handle = world_c_api_unit_by_name(world, LuaStack{state, 0, 0}.read_id_string64(2));
    if (handle == NO_UNIT_HANDLE)
        return 0;
    push_unit(state, handle);
    return 1;
}

// Same steps as unit_by_name, but the key is the unit's 64-bit id, which may be given in any form
// read_id_string64 takes.
int unit_by_id(lua_State *state)
{
    World *world = world_argument(state, "World.unit_by_id");
    if (!world)
        return 0;
    const UnitHandle handle = world_c_api_unit_by_id(world, LuaStack{state, 0, 0}.read_id_string64(2));
    if (handle == NO_UNIT_HANDLE)
        return 0;
    push_unit(state, handle);
    return 1;
}

int link_unit(lua_State *state)
{
    const char *const function = "World.link_unit";
    World *world = world_argument(state, function);
    if (!world)
        return 0;
    const UnitHandle child = unit_argument(state, 2, function);
    // Two forms are accepted, told apart by the type at argument 3. In (world, child, 2, parent,
    // 5) a number is there, so the parent is at 4 and its node at 5. In (world, child, parent, 5)
    // the parent is at 3 and its node at 4.
    const bool child_node_given = lua_type(state, 3) == LUA_TNUMBER;
    const i32 parent_at = child_node_given ? 4 : 3;
    const UnitHandle parent = unit_argument(state, parent_at, function);
    // The handles are resolved because the node arguments below are checked against each unit's
    // own node count. If either unit is gone, nothing is linked.
    const Unit *c = c_api_unit(child);
    const Unit *p = c_api_unit(parent);
    if (!c || !p)
        return 0;
    // A node that is not given stays 0. One that is given but refused by node_argument ends the
    // call before any link is made.
    u32 child_node = 0, parent_node = 0;
    if (child_node_given && !node_argument(state, 3, c->scene_graph.node_count, function, child_node))
        return 0;
    if (!lua_isnoneornil(state, parent_at + 1) &&
        !node_argument(state, parent_at + 1, p->scene_graph.node_count, function, parent_node))
        return 0;
    world_c_api_link_unit(world, child, i32(child_node), parent, i32(parent_node));
    return 0;
}

int unlink_unit(lua_State *state)
{
    if (World *world = world_argument(state, "World.unlink_unit"))
        world_c_api_unlink_unit(world, unit_argument(state, 2, "World.unlink_unit"));
    return 0;
}

int update_unit(lua_State *state)
{
    // Unlike the updates of the whole world further down, this takes no time step and does not go
    // through refuse_nested_update.
    if (World *world = world_argument(state, "World.update_unit"))
        world_c_api_update_unit(world, unit_argument(state, 2, "World.update_unit"));
    return 0;
}

// The step at argument 2, or the step the game was handed this frame when there is none. A step that is no finite
// number would leave the world's time NaN or infinite for good, so it updates nothing.
bool step_argument(lua_State *state, const char *function, bool required, f32 &dt)
{
    // With required set the frame's step is not used: a missing argument goes to lua_tonumber
    // below and reads as 0. Reading upvalue 1 here means a function that allows the default must
    // be registered with the application.
    if (!required && lua_isnoneornil(state, 2)) {
        const ApplicationHost *application = static_cast<ApplicationHost *>(lua_touserdata(state, lua_upvalueindex(1)));
        dt = application ? application->game_step() : 0.0f;
        return true;
    }
    // The test comes after narrowing to f32 on purpose: 1e39 is a finite double but lies beyond
    // the f32 range of about 3.4e38, so it becomes infinite only here.
    dt = f32(lua_tonumber(state, 2));
    if (std::isfinite(dt))
        return true;
    log_warning("Lua", format_message("%s: the time step is not a finite number; nothing updated", function));
    return false;
}

// A script called from the world's own update (its animation callback, a flow) may not start another update of it.
void refuse_nested_update(lua_State *state, World *world, const char *function)
{
    // luaL_error does not return, so callers place this before they take registry references or
    // change anything; there is then nothing to undo.
    if (world->updating())
        luaL_error(state, "%s: the world is already updating; call it once that update has returned", function);
}

int update(lua_State *state)
{
    const char *const function = "World.update";
    World *world = world_argument(state, function);
    f32 dt;
    // The checks run from left to right, so dt is read only for a usable world, and it is set
    // whenever step_argument answers true.
    if (!world || !step_argument(state, function, false, dt))
        return 0;
    refuse_nested_update(state, world, function);
    world_c_api_update(world, dt);
    return 0;
}

int update_animations(lua_State *state)
{
    const char *const function = "World.update_animations";
    World *world = world_argument(state, function);
    f32 dt;
    if (!world || !step_argument(state, function, false, dt))
        return 0;
    refuse_nested_update(state, world, function);
    // The two nulls are the callback and its data, which this variant does without;
    // update_animations_with_callback passes both.
    world_c_api_update_animations(world, dt, nullptr, nullptr);
    return 0;
}

// Lives on the C stack of update_animations_with_callback and reaches the callback as a bare
// pointer, so it is valid only until that function returns.
struct ScriptAnimationCallback {
    lua_State *state;
    // The registry reference to the script's function. It is taken before the update and released
    // after it, whether or not the callback failed.
    int reference;
    // The first error the callback raised, kept for the caller (LUA_NOREF while there is none).
    int error;
};

// Runs once the clips are sampled and no job of the world runs. An error is kept and raised in the caller once
// the update has finished, so a pcall around the update catches it and the update itself is never cut short.
void call_script_animation_callback(void *data)
{
    ScriptAnimationCallback &callback = *static_cast<ScriptAnimationCallback *>(data);
    lua_State *state = callback.state;
    // The old top is restored at the end, which also drops the error value of any failure after
    // the first, since only the first is moved to the registry.
    const i32 top = lua_gettop(state);
    lua_rawgeti(state, LUA_REGISTRYINDEX, callback.reference);
    // The error value is on top after a failed pcall, and luaL_ref pops it into the registry.
    // Raising nil still counts as an error: luaL_ref answers LUA_REFNIL for it, which differs from
    // LUA_NOREF.
    if (lua_pcall(state, 0, 0, 0) != 0 && callback.error == LUA_NOREF)
        callback.error = luaL_ref(state, LUA_REGISTRYINDEX);
    lua_settop(state, top);
}

int update_animations_with_callback(lua_State *state)
{
    const char *const function = "World.update_animations_with_callback";
    World *world = world_argument(state, function);
    f32 dt;
    if (!world || !step_argument(state, function, true, dt))
        return 0;
    // Tested before anything is referenced or updated. A wrong callback raises a Lua error,
    // whereas a bad world or time step just returns without a result.
    if (!is_callable(state, 3))
        return luaL_error(state, "%s: argument 3 is a %s, not a function; nothing updated", function,
                          lua_type_name(state, 3));
    refuse_nested_update(state, world, function);
    // luaL_ref pops what it stores, so a copy is pushed and the argument itself stays in place.
    lua_pushvalue(state, 3);
    ScriptAnimationCallback callback{state, luaL_ref(state, LUA_REGISTRYINDEX), LUA_NOREF};
    world_c_api_update_animations(world, dt, call_script_animation_callback, &callback);
    luaL_unref(state, LUA_REGISTRYINDEX, callback.reference);
    if (callback.error == LUA_NOREF)
        return 0;
    // The error goes back on the stack before its reference is released, so it cannot be collected
    // in between. lua_error then raises that same value, and a script that threw a table catches
    // the same table.
    lua_rawgeti(state, LUA_REGISTRYINDEX, callback.error);
    luaL_unref(state, LUA_REGISTRYINDEX, callback.error);
    return lua_error(state);
}

int update_scene(lua_State *state)
{
    const char *const function = "World.update_scene";
    World *world = world_argument(state, function);
    f32 dt;
    if (!world || !step_argument(state, function, false, dt))
        return 0;
    refuse_nested_update(state, world, function);
    world_c_api_update_scene(world, dt);
    return 0;
}

int time(lua_State *state)
{
    World *world = world_argument(state, "World.time");
    if (!world)
        return 0;
    // The time is the world's own, advanced by its updates, so it does not move while the script
    // leaves the world alone.
    lua_pushnumber(state, world_c_api_time(world));
    return 1;
}

int delta_time(lua_State *state)
{
    World *world = world_argument(state, "World.delta_time");
    if (!world)
        return 0;
    lua_pushnumber(state, world_c_api_delta_time(world));
    return 1;
}

// The level pose and id that start at argument first: position, rotation, scale, id, each read only when the
// argument count reaches it, nil taking the default. False (with a warning) for a value of another kind.
bool read_level_placement(lua_State *state, i32 first, const char *function, Matrix4x4 &pose, u64 &id)
{
    // With first at 3, position is argument 3, rotation 4, scale 5 and the id 6. The places are
    // fixed, unlike in read_spawn_pose, so a script passes nil to skip one: (world, name, nil,
    // rotation) rotates at the origin.
    const i32 count = lua_gettop(state);
    f32 position[3] = {0, 0, 0};
    f32 rotation[4] = {0, 0, 0, 1};
    f32 scale[3] = {1, 1, 1};
    const f32 *given[3] = {};
    const u32 tags[3] = {VECTOR3_TAG, VECTOR4_TAG, VECTOR3_TAG};
    // All three are checked before one is used, so a wrong kind in any place stops the load. The
    // pose and id are then left unset, and callers must not use them.
    for (i32 k = 0; k < 3; ++k) {
        const i32 a = first + k;
        if (a > count || lua_isnil(state, a))
            continue;
        given[k] = temp_argument(state, a, tags[k], function);
        if (!given[k])
            return false;
    }
    if (given[0])
        std::memcpy(position, given[0], sizeof position);
    if (given[1])
        std::memcpy(rotation, given[1], sizeof rotation);
    const Matrix3x3 r = Matrix3x3::from_quaternion({rotation[0], rotation[1], rotation[2], rotation[3]});
    f32 rows[3][3];
    for (u32 row = 0; row < 3; ++row)
        for (u32 c = 0; c < 3; ++c)
            rows[row][c] = r.m[3 * row + c];
    // Rows are rescaled only when a scale is given; without one the rotation goes into the pose
    // just as from_quaternion made it.
    if (given[2]) {
        std::memcpy(scale, given[2], sizeof scale);
        // The determinant's sign tells whether the rows form a mirrored basis. If so, each length
        // is negated below, which turns all three rows around: rows (1,0,0), (0,1,0), (0,0,-1)
        // with scale 1 become (-1,0,0), (0,-1,0), (0,0,1), whose determinant is positive again.
        const f32 determinant = rows[0][0] * (rows[1][1] * rows[2][2] - rows[1][2] * rows[2][1]) -
                                rows[0][1] * (rows[1][0] * rows[2][2] - rows[1][2] * rows[2][0]) +
                                rows[0][2] * (rows[1][0] * rows[2][1] - rows[1][1] * rows[2][0]);
        for (u32 row = 0; row < 3; ++row) {
            // Dividing by the row's own length makes its final length equal the scale: a row
            // (0,2,0) with scale 3 gets the factor 1.5 and becomes (0,3,0).
            f32 length = std::sqrt(rows[row][0] * rows[row][0] + rows[row][1] * rows[row][1] +
                                   rows[row][2] * rows[row][2]);
            if (determinant < 0)
                length = -length;
            // A degenerate rotation (a zero quaternion) has no direction to scale along; the row stays zero
            // rather than turning NaN.
            const f32 factor = length != 0 ? scale[row] / length : 0;
            for (u32 c = 0; c < 3; ++c)
                rows[row][c] *= factor;
        }
    }
    pose = Matrix4x4::identity();
    for (u32 row = 0; row < 3; ++row)
        for (u32 c = 0; c < 3; ++c)
            pose.m[4 * row + c] = rows[row][c];
    pose.m[12] = position[0];
    pose.m[13] = position[1];
    pose.m[14] = position[2];
    const i32 id_index = first + 3;
    id = id_index <= count ? LuaStack{state, 0, 0}.read_id_string64(id_index) : 0;
    return true;
}

// The placement is read before the load is asked for, so a bad argument loads nothing. The level
// comes back as its address in light userdata, the value destroy_level later expects.
int load_level(lua_State *state)
{
    World *world = world_argument(state, "World.load_level");
    if (!world)
        return 0;
    const u64 name = LuaStack{state, 0, 0}.read_id_string64(2);
    const char *text = lua_type(state, 2) == LUA_TSTRING ? lua_tostring(state, 2) : nullptr;
    Matrix4x4 pose;
    u64 id = 0;
    if (!read_level_placement(state, 3, "World.load_level", pose, id))
        return 0;
    Level *level = world_c_api_load_level(world, name, text, pose, id);
    if (!level)
        return 0;
    lua_pushlightuserdata(state, level);
    return 1;
}

// The table at index read into set: one IdString32 per entry, duplicates once. False (with a warning) when the
// value is not a table, which the Lua API cannot walk.
bool read_object_sets(lua_State *state, i32 index, const char *what, LevelObjectSets &set)
{
    if (lua_type(state, index) != LUA_TTABLE) {
        log_warning("Lua", format_message("World.load_level_with_object_sets: %s is not a table of names; nothing "
                                          "loaded",
                                          what));
        return false;
    }
    const LuaStack stack{state, 0, 0};
    // Only the array part, 1 to lua_objlen, is read. A table with names as keys, such as {trees =
    // true}, has length 0 and gives an empty set without a warning.
    const i32 n = i32(lua_objlen(state, index));
    for (i32 i = 1; i <= n; ++i) {
        lua_rawgeti(state, index, i);
        set.insert(stack.read_id_string32(-1));
        lua_pop(state, 1);
    }
    return true;
}

// Room for a table of n names without a rehash while it is read.
u32 object_set_buckets(lua_State *state, i32 index)
{
    const size_t n = lua_type(state, index) == LUA_TTABLE ? lua_objlen(state, index) : 0;
    // The factor leaves spare room: 100 names get 137 buckets, 10 names get the minimum of 26. The
    // upper limit of 1073741824 keeps the conversion to u32 in range. A value that is no table
    // gets the minimum here and is reported when read_object_sets looks at it.
    const double wanted = double(n) * 1.37;
    return wanted < 26 ? 26u : wanted > double(1u << 30) ? 1u << 30 : u32(wanted);
}

int load_level_with_object_sets(lua_State *state)
{
    const char *function = "World.load_level_with_object_sets";
    World *world = world_argument(state, function);
    if (!world)
        return 0;
    // Stricter than load_level, which also takes a name given as an id: here the text is hashed
    // and printed below, so it has to be there.
    if (lua_type(state, 2) != LUA_TSTRING) {
        log_warning("Lua", format_message("%s: the level name is not a string; nothing loaded", function));
        return 0;
    }
    const char *text = lua_tostring(state, 2);
    // The ignored sets became mandatory at argument 4; scripts written before pass the position (or nothing) there.
    const bool old_form = lua_isnone(state, 4) || lua_isnil(state, 4) || temp_of_kind(state, 4, VECTOR3_TAG);
    if (old_form)
        log_warning("Lua", "World.load_level_with_object_sets() now takes a mandatory ignored_object_set_names "
                           "parameter. Check docs and update your argument list.");
    // Comes before both sets, which allocate from it and so must be destroyed before it. Their
    // contents are gone when this function returns.
    TempAllocator scratch;
    const u32 selected_buckets = object_set_buckets(state, 3);
    LevelObjectSets selected(selected_buckets, hash_map_cellar_size(selected_buckets), scratch);
    const u32 ignored_buckets = old_form ? 26u : object_set_buckets(state, 4);
    LevelObjectSets ignored(ignored_buckets, hash_map_cellar_size(ignored_buckets), scratch);
    if (!read_object_sets(state, 3, "object_set_names", selected))
        return 0;
    if (!old_form && !read_object_sets(state, 4, "ignored_object_set_names", ignored))
        return 0;
    Matrix4x4 pose;
    u64 id = 0;
    // In the current form the ignored sets take argument 4 and the position is at 5, which puts
    // the id at 8; in the old form they are at 4 and 7. A nil at 4 counts as the old form, so it
    // stands for the position and argument 5 is then read as the rotation.
    if (!read_level_placement(state, old_form ? 4 : 5, function, pose, id))
        return 0;
    ResourceManager *resources = world->resource_manager();
    const void *resource =
        resources ? resources->get(LevelResource::RESOURCE_TYPE, IdString64(text).id) : nullptr;
    if (!resource) {
        log_error("Level", format_message("Cannot load the level `%s`: its resource is not loaded", text));
        return 0;
    }
    // Both sets are always passed, never null; in the old form the ignored one is simply empty.
    Level *level = world->load_level_with_object_sets(resource, pose, id, &selected, &ignored);
    if (!level)
        return 0;
    lua_pushlightuserdata(state, level);
    return 1;
}

int destroy_level(lua_State *state)
{
    World *world = world_argument(state, "World.destroy_level");
    if (!world)
        return 0;
    // Only compared with the world's own levels, so any other value is refused without being read.
    void *level = lua_type(state, 2) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, 2) : nullptr;
    world_c_api_destroy_level(world, static_cast<Level *>(level));
    return 0;
}

int num_levels(lua_State *state)
{
    World *world = world_argument(state, "World.num_levels");
    if (!world)
        return 0;
    lua_pushinteger(state, world_c_api_num_levels(world));
    return 1;
}

int levels(lua_State *state)
{
    World *world = world_argument(state, "World.levels");
    if (!world)
        return 0;
    const u32 count = world_c_api_num_levels(world);
    lua_createtable(state, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        // These are the same addresses load_level returned, so a script can compare them directly
        // or hand one to destroy_level.
        lua_pushlightuserdata(state, world_c_api_level(world, i));
        lua_rawseti(state, -2, i32(i + 1));
    }
    return 1;
}

int set_data(lua_State *state)
{
    World *world = world_argument(state, "World.set_data");
    return world ? script_set_data(world->script_data(), LuaStack{state, 1, 0}) : 0;
}

int get_data(lua_State *state)
{
    World *world = world_argument(state, "World.get_data");
    return world ? script_get_data(world->script_data(), LuaStack{state, 1, 0}) : 0;
}

// With an unusable world this returns no value, not false; a script testing the result in a
// condition sees no difference.
int has_data(lua_State *state)
{
    World *world = world_argument(state, "World.has_data");
    return world ? script_has_data(world->script_data(), LuaStack{state, 1, 0}) : 0;
}

int set_flow_callback_object(lua_State *state)
{
    World *world = world_argument(state, "World.set_flow_callback_object");
    if (!world)
        return 0;
    // nil is no object: a reference to it would make every callback report a missing method.
    if (lua_isnoneornil(state, 2)) {
        world->set_flow_callback_object(FlowCallbackContext::NO_LUA_REFERENCE);
        return 0;
    }
    // The world is handed a registry reference, not the object, and that reference keeps the
    // object from being collected. The copy is needed because luaL_ref pops its argument.
    lua_pushvalue(state, 2);
    world->set_flow_callback_object(luaL_ref(state, LUA_REGISTRYINDEX));
    return 0;
}

// Not through cached_object_argument: comparing a world with another value is no mistake, so nothing is logged.
int equal(lua_State *state)
{
    // Each world value is a userdata block holding a pointer, so two different blocks can stand
    // for the same world; the pointers inside are compared. If either argument is not a world
    // value the answer is false.
    void *a = module_userdata(state, 1, M, sizeof(void *));
    void *b = module_userdata(state, 2, M, sizeof(void *));
    bool same = false;
    if (a && b) {
        void *pa, *pb;
        std::memcpy(&pa, a, sizeof pa);
        std::memcpy(&pb, b, sizeof pb);
        same = pa == pb;
    }
    lua_pushboolean(state, same);
    return 1;
}

// Scripts can tell two cases apart by the number of results: an unusable world returns nothing, a
// world without the subsystem returns nil. The getter is a template argument, and module names the
// metatable the pushed value gets.
template <class T, T *(*get)(World *)> int push_subsystem(lua_State *state, const char *function, const char *module)
{
    World *world = world_argument(state, function);
    if (!world)
        return 0;
    // A world made without the subsystem (no physics, say) has none to hand out.
    if (T *subsystem = get(world))
        push_cached_userdata(state, subsystem, module);
    else
        lua_pushnil(state);
    return 1;
}

int physics_world(lua_State *state)
{
    return push_subsystem<PhysicsWorld, world_c_api_physics_world>(state, "World.physics_world", "PhysicsWorld");
}

// push_subsystem needs a free function that takes the world, and the sound world is reached
// through a member, so this adapts one to the other.
SonellaWorldInterface *sound_world_of(World *world)
{
    return world->sound_world();
}

int sonella_world(lua_State *state)
{
    return push_subsystem<SonellaWorldInterface, sound_world_of>(state, "World.sonella_world", "SonellaWorld");
}

int storyteller(lua_State *state)
{
    return push_subsystem<Storyteller, world_c_api_storyteller>(state, "World.storyteller", "Storyteller");
}

int scatter_system(lua_State *state)
{
    return push_subsystem<ScatterSystem, world_c_api_scatter_system>(state, "World.scatter_system", "ScatterSystem");
}

int debug_camera_pose(lua_State *state)
{
    World *world = world_argument(state, "World.debug_camera_pose");
    if (!world)
        return 0;
    LuaStack{state, 0, 0}.push_matrix4x4(*world_c_api_debug_camera_pose(world));
    return 1;
}

int vector_field(lua_State *state)
{
    World *world = world_argument(state, "World.vector_field");
    if (!world)
        return 0;
    // Fields are looked up by a 32-bit id, while units, levels and materials use 64 bits. An
    // unknown name gives nil.
    if (VectorField *field = world_c_api_vector_field(world, LuaStack{state, 0, 0}.read_id_string32(2)))
        lua_pushlightuserdata(state, field);
    else
        lua_pushnil(state);
    return 1;
}

int create_line_object(lua_State *state)
{
    World *world = world_argument(state, "World.create_line_object");
    if (!world)
        return 0;
    // The flag is optional, and a missing one reads as false.
    LineObject *line_object = world_c_api_create_line_object(world, lua_toboolean(state, 2) != 0);
    if (!line_object)
        return 0;
    lua_pushlightuserdata(state, line_object);
    return 1;
}

// Only compared with the world's own line objects, so any other value is refused without being read.
int destroy_line_object(lua_State *state)
{
    World *world = world_argument(state, "World.destroy_line_object");
    if (!world)
        return 0;
    void *line_object = lua_type(state, 2) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, 2) : nullptr;
    world_c_api_destroy_line_object(world, static_cast<LineObject *>(line_object));
    return 0;
}

int clear_permanent_lines(lua_State *state)
{
    if (World *world = world_argument(state, "World.clear_permanent_lines"))
        world_c_api_clear_permanent_lines(world);
    return 0;
}

int create_shading_environment(lua_State *state)
{
    World *world = world_argument(state, "World.create_shading_environment");
    if (!world)
        return 0;
    // A nil name is treated like a missing one: the C API gets id 0 and no text.
    const bool named = lua_gettop(state) >= 2 && !lua_isnil(state, 2);
    const u64 name = named ? LuaStack{state, 0, 0}.read_id_string64(2) : 0;
    const char *text = named && lua_type(state, 2) == LUA_TSTRING ? lua_tostring(state, 2) : nullptr;
    ShadingEnvironment *environment = world_c_api_create_shading_environment(world, name, text);
    if (!environment)
        return 0;
    lua_pushlightuserdata(state, environment);
    return 1;
}

// Environments are only compared with the world's own before they are used, so any other value is refused unread.
ShadingEnvironment *environment_argument(lua_State *state, i32 index)
{
    return lua_type(state, index) == LUA_TLIGHTUSERDATA
               ? static_cast<ShadingEnvironment *>(lua_touserdata(state, index))
               : nullptr;
}

int set_shading_environment(lua_State *state)
{
    World *world = world_argument(state, "World.set_shading_environment");
    if (!world)
        return 0;
    // The order is world, environment, name. The name is read first, because an id of 0 names no
    // resource and the call then changes nothing.
    const u64 name = LuaStack{state, 0, 0}.read_id_string64(3);
    if (name == 0)
        return 0;
    const char *text = lua_type(state, 3) == LUA_TSTRING ? lua_tostring(state, 3) : nullptr;
    world_c_api_set_shading_environment(world, environment_argument(state, 2), name, text);
    return 0;
}

int destroy_shading_environment(lua_State *state)
{
    if (World *world = world_argument(state, "World.destroy_shading_environment"))
        world_c_api_destroy_shading_environment(world, environment_argument(state, 2));
    return 0;
}

int replay(lua_State *)
{
    return 0;
}

} // namespace world_module

// GUIs and particle effects (world_module_gui_particles.cpp).
void register_world_gui_and_particle_functions(lua_State *state);

// Runs once the functions above can rely on their upvalues: only the ones that take a time step
// are given the application. It is stored as a bare pointer, so it has to outlive the Lua state.
void register_world_module(lua_State *state, ApplicationHost &application)
{
    namespace wm = world_module;
    static const ScriptFunctionEntry unit_functions[] = {{"spawn_unit", wm::spawn_unit},
                                                         {"destroy_unit", wm::destroy_unit},
                                                         {"num_units", wm::num_units},
                                                         {"units", wm::units},
                                                         {"units_by_resource", wm::units_by_resource},
                                                         {"unit_by_name", wm::unit_by_name},
                                                         {"unit_by_id", wm::unit_by_id},
                                                         {"link_unit", wm::link_unit},
                                                         {"unlink_unit", wm::unlink_unit},
                                                         {"update_unit", wm::update_unit}};
    register_script_functions(state, wm::M, unit_functions);
    // The application gives the default step: the one the game's update was handed this frame.
    register_script_function(state, wm::M, "update", wm::update, &application);
    // A new function that lets step_argument fall back to the frame's step must be registered this
    // way too, with the application as its upvalue.
    register_script_function(state, wm::M, "update_animations", wm::update_animations, &application);
    register_script_function(state, wm::M, "update_animations_with_callback", wm::update_animations_with_callback,
                             &application);
    register_script_function(state, wm::M, "update_scene", wm::update_scene, &application);
    static const ScriptFunctionEntry time_functions[] = {{"time", wm::time}, {"delta_time", wm::delta_time}};
    register_script_functions(state, wm::M, time_functions);
    static const ScriptFunctionEntry other_functions[] = {{"load_level", wm::load_level},
                                                          {"load_level_with_object_sets",
                                                           wm::load_level_with_object_sets},
                                                          {"destroy_level", wm::destroy_level},
                                                          {"num_levels", wm::num_levels},
                                                          {"levels", wm::levels},
                                                          {"set_data", wm::set_data},
                                                          {"get_data", wm::get_data},
                                                          {"has_data", wm::has_data},
                                                          {"set_flow_callback_object", wm::set_flow_callback_object},
                                                          {"__eq", wm::equal},
                                                          {"physics_world", wm::physics_world},
                                                          {"storyteller", wm::storyteller},
                                                          {"scatter_system", wm::scatter_system},
                                                          {"debug_camera_pose", wm::debug_camera_pose},
                                                          {"replay", wm::replay}};
    static const ScriptFunctionEntry object_functions[] = {{"create_line_object", wm::create_line_object},
                                                           {"destroy_line_object", wm::destroy_line_object},
                                                           {"clear_permanent_lines", wm::clear_permanent_lines},
                                                           {"create_shading_environment",
                                                            wm::create_shading_environment},
                                                           {"set_shading_environment", wm::set_shading_environment},
                                                           {"destroy_shading_environment",
                                                            wm::destroy_shading_environment}};
    register_script_functions(state, wm::M, other_functions);
    register_script_functions(state, wm::M, object_functions);
    register_world_gui_and_particle_functions(state);
    register_script_plain_function(state, wm::M, "sonella_world", wm::sonella_world);
    register_script_function(state, wm::M, "vector_field", wm::vector_field);
    // The name stays registered so that a script still using it is pointed to World.load_level and
    // World.levels by the message.
    register_script_removed_function(state, wm::M, "level",
                                     "World.level has been deprecated. The world can now contain multiple Levels. Use "
                                     "the reference returned by World.load_level or the list returned by World.levels "
                                     "instead.");
}

} // namespace ironfern
