// The Unit module's functions over a unit's physics objects: actors, movers, joints, the vehicle and cloths, and
// whole-unit physics switches. Each reads and checks its arguments and calls the Unit C API entry of its name, which
// plug-ins share. Objects cross as light userdata holding their pointer. Main thread only.
// Failure: a dead unit gives nothing; an index outside the unit's list, or a name the unit lacks where an object is
// needed, gives nothing with a "Lua" warning naming the function. find_ functions answer nothing for unknown names.
#include "plugin/unit_c_api_physics_objects.h"
#include "render/unit_resource.h"
#include "script/script_registration.h"
#include "script_api/unit_module_objects.h"

#include <cstring>

namespace ironfern {
namespace unit_module_objects {

// --- Actors ------------------------------------------------------------------------------------------------------

bool actor_index(lua_State *state, UnitHandle handle, const char *function, u32 &out)
{
    // A finder answers a negative number for an unknown name, and the cast makes that a huge
    // index: -1 becomes 4294967295, which no list reaches. Callers use out only after a true
    // answer.
    return object_index(
        state, 2, unit_c_api_num_actors(handle), function, "actor",
        [handle](IdString32 name) { return u32(unit_c_api_find_actor(handle, name.id, nullptr)); }, out);
}

// Index plus the script offset of a found name; nothing for -1.
int push_found(lua_State *state, i32 index)
{
    if (index < 0)
        return 0;
    // Adds the shift from the C++ count, which starts at 0, to the one scripts use: with an offset
    // of 1, index 0 goes out as 1 and index 4 as 5.
    lua_pushinteger(state, i64(index) + script_index_offset());
    return 1;
}

int num_actors(lua_State *state)
{
    UnitHandle handle;
    // unit_of fills handle while checking the unit, so the handle is used only on the branch where
    // the check passed. The functions below keep to the same order.
    return unit_of(state, "Unit.num_actors", handle) ? push_count(state, unit_c_api_num_actors(handle)) : 0;
}

int find_actor(lua_State *state)
{
    UnitHandle handle;
    if (!unit_of(state, "Unit.find_actor", handle) || !is_name_argument(state, 2))
        return 0;
    // The text of argument 2 goes along with its id here, whereas the lookups inside actor_index
    // and actor pass null in its place.
    return push_found(state, unit_c_api_find_actor(handle, stack(state).read_id_string32(2), object_text(state, 2)));
}

int actor(lua_State *state)
{
    return push_sub_object(
        state, "Unit.actor", "actor",
        [](UnitHandle handle, u32 i, const char *text) { return unit_c_api_actor(handle, i, text); },
        unit_c_api_num_actors,
        [](UnitHandle handle, u32 name) { return unit_c_api_find_actor(handle, name, nullptr); });
}

int create_actor(lua_State *state)
{
    UnitHandle handle;
    u32 i;
    // The order of the tests matters: actor_index needs the handle that unit_of fills, and i may
    // be used only when both pass.
    if (!unit_of(state, "Unit.create_actor", handle) || !actor_index(state, handle, "Unit.create_actor", i))
        return 0;
    // The type is tested because lua_tonumber would also convert a numeric string: "0.5" gives 0
    // here, as does a missing argument.
    const f32 factor = lua_type(state, 3) == LUA_TNUMBER ? f32(lua_tonumber(state, 3)) : 0.0f;
    return push_object(state, unit_c_api_create_actor(handle, i, factor, object_text(state, 2)));
}

int destroy_actor(lua_State *state)
{
    UnitHandle handle;
    u32 i;
    if (unit_of(state, "Unit.destroy_actor", handle) && actor_index(state, handle, "Unit.destroy_actor", i))
        unit_c_api_destroy_actor(handle, i, object_text(state, 2));
    return 0;
}

int apply_initial_actor_velocities(lua_State *state)
{
    UnitHandle handle;
    // Leaving argument 2 out, or passing nil, means true. Otherwise Lua's own rule holds: false
    // switches it off, while the number 0 counts as true.
    if (unit_of(state, "Unit.apply_initial_actor_velocities", handle))
        unit_c_api_apply_initial_actor_velocities(handle, lua_isnoneornil(state, 2) || lua_toboolean(state, 2) != 0);
    return 0;
}

int enable_physics(lua_State *state)
{
    UnitHandle handle;
    if (unit_of(state, "Unit.enable_physics", handle))
        unit_c_api_enable_physics(handle);
    return 0;
}

int disable_physics(lua_State *state)
{
    UnitHandle handle;
    if (unit_of(state, "Unit.disable_physics", handle))
        unit_c_api_disable_physics(handle);
    return 0;
}

// The height data is a light userdata; anything else hands the actors nothing.
int terrain_update_height_field(lua_State *state)
{
    UnitHandle handle;
    // lua_touserdata also answers for a full userdata, with the address of its block, so the type
    // is tested first. Without a usable argument the entry is still called, with null.
    if (unit_of(state, "Unit.terrain_update_height_field", handle))
        unit_c_api_terrain_update_height_field(
            handle, lua_type(state, 2) == LUA_TLIGHTUSERDATA ? static_cast<const Terrain *>(lua_touserdata(state, 2))
                                                             : nullptr);
    return 0;
}

// --- Movers ------------------------------------------------------------------------------------------------------

// The unit's mover objects follow its resource's templates; a unit without physics has none.
bool mover_index(lua_State *state, i32 index, UnitHandle handle, const char *function, u32 &out)
{
    // Here index is the stack position of the argument; the mover's own index comes out in out.
    // The limit is the number of movers made, not of templates: for a unit with 2 templates and no
    // physics, Unit.num_movers gives 2, yet every index is refused here.
    return object_index(
        state, index, unit_c_api_num_movers(handle), function, "mover",
        [handle](IdString32 name) { return u32(unit_c_api_find_mover(handle, name.id)); }, out);
}

int num_movers(lua_State *state)
{
    UnitHandle handle;
    const Unit *unit = unit_of(state, "Unit.num_movers", handle);
    // The templates count, whether or not the world made their movers.
    return unit ? push_count(state, unit->num_movers()) : 0;
}

int find_mover(lua_State *state)
{
    UnitHandle handle;
    const Unit *unit = unit_of(state, "Unit.find_mover", handle);
    if (!unit || !is_name_argument(state, 2))
        return 0;
    // The search runs over the templates, like the count in num_movers, so a name can be found
    // although its mover was not made.
    const u32 i = unit->find_mover_index(IdString32::from_id(stack(state).read_id_string32(2)));
    return push_found(state, i == Unit::NOT_FOUND ? -1 : i32(i));
}

int set_mover(lua_State *state)
{
    const char *const function = "Unit.set_mover";
    UnitHandle handle;
    if (!unit_of(state, function, handle))
        return 0;
    // This must come before mover_index, which expects an index or a name and would refuse nil
    // instead of clearing the mover.
    if (lua_isnoneornil(state, 2)) {
        unit_c_api_unset_mover(handle);
        return 0;
    }
    // An unknown mover keeps the current one.
    u32 i;
    // A refused index lands here just like an unknown name, so after its warning the script still
    // receives the mover in force rather than nothing.
    if (!mover_index(state, 2, handle, function, i))
        return push_object(state, unit_c_api_mover(handle));
    return push_object(state, unit_c_api_set_mover(handle, i));
}

int mover(lua_State *state)
{
    UnitHandle handle;
    return unit_of(state, "Unit.mover", handle) ? push_object(state, unit_c_api_mover(handle)) : 0;
}

int mover_fits_at(lua_State *state)
{
    const char *const function = "Unit.mover_fits_at";
    UnitHandle handle;
    u32 i;
    if (!unit_of(state, function, handle) || !mover_index(state, 2, handle, function, i))
        return 0;
    const f32 *position = temp_argument(state, 3, VECTOR3_TAG, function);
    if (!position)
        return 0;
    // A missing argument 4, or one of another type, numeric strings included, counts as 0.
    const f32 value = lua_type(state, 4) == LUA_TNUMBER ? f32(lua_tonumber(state, 4)) : 0.0f;
    const MoverFit fit = unit_c_api_mover_fits_at(handle, i, {position[0], position[1], position[2]}, value);
    // Without a fit no values are returned, so the first result reads as nil in the script. A fit
    // returns true and the position from the answer, not the one passed in.
    if (!fit.fits)
        return 0;
    lua_pushboolean(state, 1);
    stack(state).push_vector3(fit.position.x, fit.position.y, fit.position.z);
    return 2;
}

// --- Joints and the vehicle --------------------------------------------------------------------------------------

// The IdString32 of the joint name at argument 2 when the unit's resource describes such a joint; otherwise false
// with a warning.
bool joint_name(lua_State *state, const Unit &unit, const char *function, u32 &out)
{
    u32 i;
    if (!object_index(
            state, 2, unit.resource().joints.size(), function, "joint",
            [&unit](IdString32 name) { return u32(unit.find_joint_index(name)); }, i))
        return false;
    // Reading the name back from the table means that an index argument also ends up as a name id,
    // which is what the create and destroy entries take. A true object_index keeps i inside the
    // table.
    out = unit.resource().joints[i].name;
    return true;
}

int create_joint(lua_State *state)
{
    UnitHandle handle;
    const Unit *unit = unit_of(state, "Unit.create_joint", handle);
    u32 name;
    if (!unit || !joint_name(state, *unit, "Unit.create_joint", name))
        return 0;
    return push_object(state, unit_c_api_create_joint(handle, name, object_text(state, 2)));
}

int destroy_joint(lua_State *state)
{
    UnitHandle handle;
    const Unit *unit = unit_of(state, "Unit.destroy_joint", handle);
    u32 name;
    if (unit && joint_name(state, *unit, "Unit.destroy_joint", name))
        unit_c_api_destroy_joint(handle, name);
    return 0;
}

// Options in pairs from argument 3: "actor_1", "actor_2" (actor light userdata), "anchor_1", "anchor_2",
// "global_anchor", "global_axis" (Vector3); any other name is passed over with its value.
int create_custom_joint(lua_State *state)
{
    const char *const function = "Unit.create_custom_joint";
    UnitHandle handle;
    const Unit *unit = unit_of(state, function, handle);
    u32 name;
    if (!unit || !joint_name(state, *unit, function, name))
        return 0;
    Actor *actors[2] = {nullptr, nullptr};
    Vector3 values[4];
    // Null marks an option that was not given, which keeps it apart from one given as a zero
    // vector. The pointers lead into values, so values must live until the C API call returns.
    const Vector3 *given[4] = {nullptr, nullptr, nullptr, nullptr};
    // The position in this list is also the slot in values and given, and given is passed on in
    // this order, so a reordering here must be matched in the final call.
    static const char *const VECTOR_OPTIONS[4] = {"anchor_1", "anchor_2", "global_anchor", "global_axis"};
    const i32 top = lua_gettop(state);
    // i stands on an option's name and i + 1 on its value. With 6 arguments it visits 3 and 5;
    // with 5 it visits 3, then meets a name at 5 that has no value.
    for (i32 i = 3; i <= top; i += 2) {
        // Stopping here leaves nothing to undo: the pairs read so far have only filled local
        // arrays, and the joint is made after the whole list is read.
        if (i == top) {
            log_warning("Lua", format_message("%s: option %s has no value; nothing done", function,
                                              lua_type(state, i) == LUA_TSTRING ? lua_tostring(state, i)
                                                                                : lua_type_name(state, i)));
            return 0;
        }
        // An option of another kind is no option this function knows: it is passed over like an unknown name.
        const char *option = lua_type(state, i) == LUA_TSTRING ? lua_tostring(state, i) : "";
        if (std::strcmp(option, "actor_1") == 0 || std::strcmp(option, "actor_2") == 0) {
            if (lua_type(state, i + 1) != LUA_TLIGHTUSERDATA) {
                log_warning("Lua", format_message("%s: the value of \"%s\" is a %s, not an actor; nothing done",
                                                  function, option, lua_type_name(state, i + 1)));
                return 0;
            }
            // Character 6 of the option is its digit, so '1' gives slot 0 and '2' gives slot 1. An
            // option given twice keeps its last value.
            actors[option[6] - '1'] = static_cast<Actor *>(lua_touserdata(state, i + 1));
            continue;
        }
        for (u32 k = 0; k < 4; ++k) {
            if (std::strcmp(option, VECTOR_OPTIONS[k]) != 0)
                continue;
            // A value that is no Vector3 ends the whole call, not just this option.
            const f32 *v = temp_argument(state, i + 1, VECTOR3_TAG, function);
            if (!v)
                return 0;
            values[k] = {v[0], v[1], v[2]};
            given[k] = &values[k];
        }
    }
    return push_object(state, unit_c_api_create_custom_joint(handle, name, actors[0], actors[1], given[0], given[1],
                                                             given[2], given[3]));
}

int create_vehicle(lua_State *state)
{
    UnitHandle handle;
    return unit_of(state, "Unit.create_vehicle", handle) ? push_object(state, unit_c_api_create_vehicle(handle)) : 0;
}

int vehicle(lua_State *state)
{
    UnitHandle handle;
    return unit_of(state, "Unit.vehicle", handle) ? push_object(state, unit_c_api_vehicle(handle)) : 0;
}

int destroy_vehicle(lua_State *state)
{
    UnitHandle handle;
    if (unit_of(state, "Unit.destroy_vehicle", handle))
        unit_c_api_destroy_vehicle(handle);
    return 0;
}

// --- Cloths ------------------------------------------------------------------------------------------------------

// Clothing is unavailable on this platform: the unit's cloth slots stay empty, so every cloth call finds nothing.
void note_clothing_unavailable()
{
    // One flag serves all callers, so the warning appears once in a run. As a plain bool it relies
    // on the calls coming from one thread.
    static bool said = false;
    if (!said)
        log_warning("Unit", "Clothing is not available on this platform; cloth functions do nothing");
    said = true;
}

bool cloth_index(lua_State *state, UnitHandle handle, const char *function, u32 &out)
{
    note_clothing_unavailable();
    // A name is looked up first: the lookup grows the slots to the resource's cloth table.
    const i32 found = is_name_argument(state, 2) ? unit_c_api_find_cloth(handle, stack(state).read_id_string32(2)) : -1;
    // Had the lookup stayed in the lambda, as in actor_index, the count would be taken before it
    // ran, and a slot the lookup had just added would lie outside the limit. The lambda therefore
    // only hands back the stored result.
    return object_index(
        state, 2, unit_c_api_num_cloths(handle), function, "cloth", [found](IdString32) { return u32(found); }, out);
}

int num_cloths(lua_State *state)
{
    UnitHandle handle;
    return unit_of(state, "Unit.num_cloths", handle) ? push_count(state, unit_c_api_num_cloths(handle)) : 0;
}

int find_cloth(lua_State *state)
{
    UnitHandle handle;
    if (!unit_of(state, "Unit.find_cloth", handle) || !is_name_argument(state, 2))
        return 0;
    // This function does not go through cloth_index, so it has to give the note itself.
    note_clothing_unavailable();
    return push_found(state, unit_c_api_find_cloth(handle, stack(state).read_id_string32(2)));
}

int cloth(lua_State *state)
{
    UnitHandle handle;
    u32 i;
    if (!unit_of(state, "Unit.cloth", handle) || !cloth_index(state, handle, "Unit.cloth", i))
        return 0;
    return push_object(state, unit_c_api_cloth(handle, i, object_text(state, 2)));
}

int create_cloth(lua_State *state)
{
    UnitHandle handle;
    u32 i;
    if (!unit_of(state, "Unit.create_cloth", handle) || !cloth_index(state, handle, "Unit.create_cloth", i))
        return 0;
    return push_object(state, unit_c_api_create_cloth(handle, i, object_text(state, 2)));
}

int destroy_cloth(lua_State *state)
{
    UnitHandle handle;
    u32 i;
    if (unit_of(state, "Unit.destroy_cloth", handle) && cloth_index(state, handle, "Unit.destroy_cloth", i))
        unit_c_api_destroy_cloth(handle, i, object_text(state, 2));
    return 0;
}

int set_cloth_visibility(lua_State *state)
{
    UnitHandle handle;
    u32 i;
    // Argument 3 is the visibility, and a missing one counts as false. Argument 4 picks the
    // context, and the text passed last belongs to it, not to the cloth name as in the other cloth
    // functions.
    if (unit_of(state, "Unit.set_cloth_visibility", handle) &&
        cloth_index(state, handle, "Unit.set_cloth_visibility", i))
        unit_c_api_set_cloth_visibility(handle, i, lua_toboolean(state, 3) != 0, context_argument(state, 4), 0,
                                        object_text(state, 4));
    return 0;
}

} // namespace unit_module_objects

void register_unit_physics_object_functions(lua_State *state)
{
    namespace uo = unit_module_objects;
    // These are the names scripts call. The names in warnings are separate strings inside the
    // functions, so renaming a row means changing those as well.
    static const ScriptFunctionEntry functions[] = {
        {"num_actors", uo::num_actors},
        {"find_actor", uo::find_actor},
        {"actor", uo::actor},
        {"create_actor", uo::create_actor},
        {"destroy_actor", uo::destroy_actor},
        {"apply_initial_actor_velocities", uo::apply_initial_actor_velocities},
        {"enable_physics", uo::enable_physics},
        {"disable_physics", uo::disable_physics},
        {"terrain_update_height_field", uo::terrain_update_height_field},
        {"num_movers", uo::num_movers},
        {"find_mover", uo::find_mover},
        {"set_mover", uo::set_mover},
        {"mover", uo::mover},
        {"mover_fits_at", uo::mover_fits_at},
        {"create_joint", uo::create_joint},
        {"destroy_joint", uo::destroy_joint},
        {"create_custom_joint", uo::create_custom_joint},
        {"create_vehicle", uo::create_vehicle},
        {"vehicle", uo::vehicle},
        {"destroy_vehicle", uo::destroy_vehicle},
        {"num_cloths", uo::num_cloths},
        {"find_cloth", uo::find_cloth},
        {"cloth", uo::cloth},
        {"create_cloth", uo::create_cloth},
        {"destroy_cloth", uo::destroy_cloth},
        {"set_cloth_visibility", uo::set_cloth_visibility},
    };
    register_script_functions(state, UNIT_MODULE, functions);
}

} // namespace ironfern
