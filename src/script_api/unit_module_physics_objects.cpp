// The Unit module's functions over a unit's physics objects: actors, movers, joints, the vehicle and cloths, and
// whole-unit physics switches. Objects cross as light userdata holding their pointer. Main thread only.
// Failure: a dead unit gives nothing; an index outside the unit's list, or a name the unit lacks where an object is
// needed, gives nothing with a "Lua" warning naming the function. find_ functions answer nothing for unknown names.
#include "physics/mover.h"
#include "script/script_registration.h"
#include "script_api/unit_module_objects.h"

namespace ironfern {
namespace unit_module_objects {

// --- Actors ------------------------------------------------------------------------------------------------------

bool actor_index(lua_State *state, Unit &unit, const char *function, u32 &out)
{
    return object_index(
        state, 2, unit.actors.size(), function, "actor",
        [&unit](IdString32 name) { return unit.find_actor_index(name); }, out);
}

int num_actors(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.num_actors");
    return unit ? push_count(state, unit->actor_count()) : 0;
}

int find_actor(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.find_actor");
    if (!unit || !is_name_argument(state, 2))
        return 0;
    const u32 i = unit->find_actor_index(IdString32::from_id(stack(state).read_id_string32(2)));
    if (i == Unit::NOT_FOUND)
        return 0;
    lua_pushinteger(state, i64(i) + script_index_offset());
    return 1;
}

int actor(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.actor");
    u32 i;
    if (!unit || !actor_index(state, *unit, "Unit.actor", i))
        return 0;
    return push_object(state, unit->actors[i]);
}

int create_actor(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.create_actor");
    u32 i;
    if (!unit || !actor_index(state, *unit, "Unit.create_actor", i))
        return 0;
    const f32 factor = lua_type(state, 3) == LUA_TNUMBER ? f32(lua_tonumber(state, 3)) : 0.0f;
    return push_object(state, unit->create_actor(i, factor));
}

int destroy_actor(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.destroy_actor");
    u32 i;
    if (unit && actor_index(state, *unit, "Unit.destroy_actor", i))
        unit->destroy_actor(i);
    return 0;
}

int apply_initial_actor_velocities(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.apply_initial_actor_velocities");
    if (unit)
        unit->apply_initial_actor_velocities(lua_isnoneornil(state, 2) || lua_toboolean(state, 2) != 0);
    return 0;
}

int enable_physics(lua_State *state)
{
    if (Unit *unit = unit_of(state, "Unit.enable_physics"))
        unit->enable_physics();
    return 0;
}

int disable_physics(lua_State *state)
{
    if (Unit *unit = unit_of(state, "Unit.disable_physics"))
        unit->disable_physics();
    return 0;
}

// --- Movers ------------------------------------------------------------------------------------------------------

// The unit's mover objects follow its resource's templates; a unit without physics has none.
bool mover_index(lua_State *state, i32 index, Unit &unit, const char *function, u32 &out)
{
    return object_index(
        state, index, unit.movers.size(), function, "mover",
        [&unit](IdString32 name) { return unit.find_mover_index(name); }, out);
}

int num_movers(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.num_movers");
    return unit ? push_count(state, unit->num_movers()) : 0;
}

int find_mover(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.find_mover");
    if (!unit || !is_name_argument(state, 2))
        return 0;
    const u32 i = unit->find_mover_index(IdString32::from_id(stack(state).read_id_string32(2)));
    if (i == Unit::NOT_FOUND)
        return 0;
    lua_pushinteger(state, i64(i) + script_index_offset());
    return 1;
}

int set_mover(lua_State *state)
{
    const char *const function = "Unit.set_mover";
    Unit *unit = unit_of(state, function);
    if (!unit)
        return 0;
    if (lua_isnoneornil(state, 2)) {
        unit->set_mover(nullptr);
        return 0;
    }
    // An unknown mover keeps the current one.
    u32 i;
    if (mover_index(state, 2, *unit, function, i))
        unit->set_mover(unit->movers[i]);
    return push_object(state, unit->current_mover);
}

int mover(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.mover");
    return unit ? push_object(state, unit->current_mover) : 0;
}

int mover_fits_at(lua_State *state)
{
    const char *const function = "Unit.mover_fits_at";
    Unit *unit = unit_of(state, function);
    u32 i;
    if (!unit || !mover_index(state, 2, *unit, function, i) || !unit->movers[i])
        return 0;
    const f32 *position = temp_argument(state, 3, VECTOR3_TAG, function);
    if (!position)
        return 0;
    const f32 margin = lua_type(state, 4) == LUA_TNUMBER ? f32(lua_tonumber(state, 4)) : 0.0f;
    const MoverFit fit = unit->movers[i]->fits_at({position[0], position[1], position[2]}, margin);
    if (!fit.fits)
        return 0;
    lua_pushboolean(state, 1);
    stack(state).push_vector3(fit.position.x, fit.position.y, fit.position.z);
    return 2;
}

// --- Joints and the vehicle --------------------------------------------------------------------------------------

bool joint_index(lua_State *state, Unit &unit, const char *function, u32 &out)
{
    return object_index(
        state, 2, unit.joints.size(), function, "joint",
        [&unit](IdString32 name) { return u32(unit.find_joint_index(name)); }, out);
}

int create_joint(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.create_joint");
    u32 i;
    if (!unit || !joint_index(state, *unit, "Unit.create_joint", i))
        return 0;
    return push_object(state, unit->create_joint(i));
}

int destroy_joint(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.destroy_joint");
    u32 i;
    if (unit && joint_index(state, *unit, "Unit.destroy_joint", i))
        unit->destroy_joint(i);
    return 0;
}

int create_vehicle(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.create_vehicle");
    if (!unit)
        return 0;
    if (!unit->vehicle)
        unit->create_vehicle();
    return push_object(state, unit->vehicle);
}

int vehicle(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.vehicle");
    return unit ? push_object(state, unit->vehicle) : 0;
}

int destroy_vehicle(lua_State *state)
{
    if (Unit *unit = unit_of(state, "Unit.destroy_vehicle"))
        unit->destroy_vehicle();
    return 0;
}

// --- Cloths ------------------------------------------------------------------------------------------------------

// Clothing is unavailable on this platform: the unit's cloth slots stay empty, so every cloth call finds nothing.
void note_clothing_unavailable()
{
    static bool said = false;
    if (!said)
        log_warning("Unit", "Clothing is not available on this platform; cloth functions do nothing");
    said = true;
}

bool cloth_index(lua_State *state, Unit &unit, const char *function, u32 &out)
{
    note_clothing_unavailable();
    // The name lookup grows the slots to the resource's cloth table.
    return object_index(
        state, 2, unit.cloths.size(), function, "cloth",
        [&unit](IdString32 name) { return unit.find_cloth_index(name); }, out);
}

int num_cloths(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.num_cloths");
    return unit ? push_count(state, unit->cloths.size()) : 0;
}

int find_cloth(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.find_cloth");
    if (!unit || !is_name_argument(state, 2))
        return 0;
    note_clothing_unavailable();
    const u32 i = unit->find_cloth_index(IdString32::from_id(stack(state).read_id_string32(2)));
    if (i == Unit::NOT_FOUND)
        return 0;
    lua_pushinteger(state, i64(i) + script_index_offset());
    return 1;
}

int cloth(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.cloth");
    u32 i;
    if (!unit || !cloth_index(state, *unit, "Unit.cloth", i))
        return 0;
    return push_object(state, unit->cloths[i]);
}

int create_cloth(lua_State *state)
{
    // No cloth can be made; the slot's (empty) content is the answer.
    return cloth(state);
}

int destroy_cloth(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.destroy_cloth");
    u32 i;
    if (unit)
        cloth_index(state, *unit, "Unit.destroy_cloth", i);
    return 0;
}

int set_cloth_visibility(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.set_cloth_visibility");
    u32 i;
    if (unit && cloth_index(state, *unit, "Unit.set_cloth_visibility", i) && unit->cloths[i])
        unit->set_cloth_state(i, lua_toboolean(state, 3) != 0, context_mask(state, 4));
    return 0;
}

} // namespace unit_module_objects

void register_unit_physics_object_functions(lua_State *state)
{
    namespace uo = unit_module_objects;
    static const ScriptFunctionEntry functions[] = {
        {"num_actors", uo::num_actors},
        {"find_actor", uo::find_actor},
        {"actor", uo::actor},
        {"create_actor", uo::create_actor},
        {"destroy_actor", uo::destroy_actor},
        {"apply_initial_actor_velocities", uo::apply_initial_actor_velocities},
        {"enable_physics", uo::enable_physics},
        {"disable_physics", uo::disable_physics},
        {"num_movers", uo::num_movers},
        {"find_mover", uo::find_mover},
        {"set_mover", uo::set_mover},
        {"mover", uo::mover},
        {"mover_fits_at", uo::mover_fits_at},
        {"create_joint", uo::create_joint},
        {"destroy_joint", uo::destroy_joint},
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
