// The Unit module's functions over a unit's sub-objects: render objects (meshes and their materials, lights,
// cameras, level-of-detail objects, terrains, visibility, the bounding box, sub-object properties) and physics
// objects (actors, movers, joints, the vehicle, cloths). Sub-objects cross as light userdata holding the object's
// pointer. Main thread only.
// Failure: a dead unit gives nothing; a sub-object index outside the unit's list, or a name the unit lacks where an
// object is needed, gives nothing with a "Lua" warning naming the function. Lookups (has_, find_) answer false or
// nothing without a word.
#include "foundation/log.h"
#include "physics/mover.h"
#include "plugin/world_c_api.h"
#include "render/material_resource.h"
#include "resource/resource_manager.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script_api/module_arguments.h"
#include "world/animation_curves.h"
#include "world/unit.h"

#include <cmath>

namespace ironfern {
namespace unit_module_objects {

// Lets scripts reach a unit's sub-objects by forwarding Lua calls to the Unit class. Typically a
// call resolves argument 1 to a unit, turns argument 2 into an engine index or a name id, calls
// the unit, and answers with light userdata, a number, a boolean or nothing. The index-taking
// calls share object_index as their gate, and five small list types let one set of templates serve
// the kinds of render object that need only count, has and get. Apart from constants set up once,
// the only state kept here is a warn-once flag for clothing. Scripts see the functions once
// register_unit_object_functions has run.
LuaStack stack(lua_State *state)
{
    return LuaStack{state, 0, 0};
}

// Resolves argument 1 afresh on each call through its C API handle, so no unit pointer is kept
// between calls. The result is null for a dead unit, and callers must test it before they touch a
// list or read further arguments.
Unit *unit_of(lua_State *state, const char *function)
{
    return c_api_unit(unit_argument(state, 1, function));
}

// Where a sub-object argument is a number it is a script index; otherwise a name (string or IdString).
bool is_name_argument(lua_State *state, i32 index)
{
    // The stored Lua type decides, not what the value could convert to: the string "2" is looked
    // up as a name, while the number 2 is an index.
    return lua_type(state, index) != LUA_TNUMBER && stack(state).is_id_key(index);
}

// The engine index of the sub-object at index among count objects: a script index, or a name found by find. An
// index outside the list, an unknown name or a value of another kind gives false with a warning.
template <class Find>
bool object_index(lua_State *state, i32 index, u32 count, const char *function, const char *kind, Find find, u32 &out)
{
    if (lua_type(state, index) == LUA_TNUMBER) {
        // The subtraction is done in floating point so that an index below the offset goes
        // negative instead of wrapping to a huge unsigned value. With an offset of 1 and 3
        // objects, 1 gives 0 and 3 gives 2, while 0 gives -1 and 4 gives 3, both refused.
        const f64 i = lua_tonumber(state, index) - f64(script_index_offset());
        // NaN fails both comparisons and is refused as well. This range test must come before the
        // cast, which is only defined for values that fit a u32. A fraction is cut off: with an
        // offset of 1, 1.5 becomes 0.5 and selects object 0.
        if (i >= 0.0 && i < f64(count)) {
            out = u32(i);
            return true;
        }
        // The warning prints the number as the script passed it, before the offset is taken off,
        // so it can be matched to the calling line.
        log_warning("Lua", format_message("%s: %s %g is not among the unit's %u; nothing done", function, kind,
                                          lua_tonumber(state, index), count));
        return false;
    }
    if (!is_name_argument(state, index)) {
        log_warning("Lua", format_message("%s: argument %d is a %s, not a %s index or name; nothing done", function,
                                          index, lua_type_name(state, index), kind));
        return false;
    }
    const u32 found = find(IdString32::from_id(stack(state).read_id_string32(index)));
    // Testing against count instead of a particular not-found value refuses whatever out-of-range
    // number find uses for an unknown name. It also means out is written only on success, so
    // callers must not read it after false.
    if (found < count) {
        out = found;
        return true;
    }
    // A string argument can be shown as text. An IdString holds only its id, so that is printed as
    // eight hex digits. The type test also ensures lua_tostring is called only on a value that is
    // already a string, so it converts nothing in place on the stack.
    if (lua_type(state, index) == LUA_TSTRING)
        log_warning("Lua", format_message("%s: the unit has no %s \"%s\"; nothing done", function, kind,
                                          lua_tostring(state, index)));
    else
        log_warning("Lua", format_message("%s: the unit has no %s #ID[%08x]; nothing done", function, kind,
                                          stack(state).read_id_string32(index)));
    return false;
}

// Returns the number of Lua results, so a binding can end with it directly. A null pointer gives
// no result, which a script reads as nil. Light userdata is a bare pointer: it carries no type and
// does not keep the object alive.
int push_object(lua_State *state, void *object)
{
    if (!object)
        return 0;
    lua_pushlightuserdata(state, object);
    return 1;
}

int push_count(lua_State *state, u32 count)
{
    lua_pushinteger(state, count);
    return 1;
}

// The context mask of a mesh or cloth: "default" 1, "shadow_caster" 2, "occluder" 16, other names 0, none 255.
u8 context_mask(lua_State *state, i32 index)
{
    // A missing context is different from an unknown one: nil selects all eight bits, while a name
    // not listed below falls through to 0, with no bit set and no warning.
    if (lua_isnoneornil(state, index))
        return 255;
    const u32 id = stack(state).read_id_string32(index);
    // The three ids are computed on the first call that gets this far and then reused, so later
    // calls compare plain 32-bit numbers.
    static const u32 default_id = IdString32("default").id;
    static const u32 shadow_caster_id = IdString32("shadow_caster").id;
    static const u32 occluder_id = IdString32("occluder").id;
    if (id == default_id)
        return 1;
    if (id == shadow_caster_id)
        return 2;
    if (id == occluder_id)
        return 16;
    return 0;
}

// --- Lists of render objects -------------------------------------------------------------------------------------

struct MeshList {
    // The list types share one shape: KIND is the word used in warnings, count bounds the index,
    // find maps a name to an index, and at gives the pointer handed to scripts. A new kind needs
    // these four members to work with the templates below.
    static constexpr const char *KIND = "mesh";
    static u32 count(const Unit &u) { return u.meshes.size(); }
    static u32 find(const Unit &u, IdString32 name) { return u.find_mesh_index(name); }
    // Mesh entries are records that hold the mesh pointer in a field, unlike the other four lists,
    // whose elements are the pointers themselves.
    static void *at(Unit &u, u32 i) { return u.meshes[i].mesh; }
};
struct LightList {
    static constexpr const char *KIND = "light";
    static u32 count(const Unit &u) { return u.lights.size(); }
    static u32 find(const Unit &u, IdString32 name) { return u.find_light_index(name); }
    static void *at(Unit &u, u32 i) { return u.lights[i]; }
};
struct CameraList {
    static constexpr const char *KIND = "camera";
    static u32 count(const Unit &u) { return u.cameras.size(); }
    static u32 find(const Unit &u, IdString32 name) { return u.find_camera_index(name); }
    static void *at(Unit &u, u32 i) { return u.cameras[i]; }
};
struct LodObjectList {
    static constexpr const char *KIND = "LOD object";
    static u32 count(const Unit &u) { return u.lod_objects.size(); }
    static u32 find(const Unit &u, IdString32 name) { return u.find_lod_object(name); }
    static void *at(Unit &u, u32 i) { return u.lod_objects[i]; }
};
struct TerrainList {
    static constexpr const char *KIND = "terrain";
    static u32 count(const Unit &u) { return u.terrains.size(); }
    static u32 find(const Unit &u, IdString32 name) { return u.find_terrain(name); }
    static void *at(Unit &u, u32 i) { return u.terrains[i]; }
};

template <class List> int count_of(lua_State *state, const char *function)
{
    const Unit *unit = unit_of(state, function);
    return unit ? push_count(state, List::count(*unit)) : 0;
}

// Answers a boolean for names only. A numeric argument gives false even when an object with that
// index exists, and a dead unit gives no result rather than false.
template <class List> int has(lua_State *state, const char *function)
{
    const Unit *unit = unit_of(state, function);
    if (!unit)
        return 0;
    // The name test comes first, so the id is read only from a value that is a name. Found means
    // an index below the list's count, the same rule object_index applies.
    lua_pushboolean(state,
                    is_name_argument(state, 2) &&
                        List::find(*unit, IdString32::from_id(stack(state).read_id_string32(2))) < List::count(*unit));
    return 1;
}

// Combines the checks and the lookup: i is set only when object_index succeeds, and the short
// circuit keeps a null unit from being dereferenced for its count. A valid index whose pointer is
// null still answers nothing, without a warning.
template <class List> int object(lua_State *state, const char *function)
{
    Unit *unit = unit_of(state, function);
    u32 i;
    if (!unit || !object_index(
                     state, 2, List::count(*unit), function, List::KIND,
                     [unit](IdString32 name) { return List::find(*unit, name); }, i))
        return 0;
    return push_object(state, List::at(*unit, i));
}

// Each use defines three plain Lua functions, since registration needs ordinary function pointers
// and the templates take an extra argument. The function name is also turned into text for
// warnings: num_meshes reports itself as "Unit.num_meshes". Renaming a function here therefore
// changes its warnings, and its entry in the registration table must follow.
#define IRONFERN_UNIT_LIST(LIST, COUNT, HAS, GET)                                                                      \
    int COUNT(lua_State *state)                                                                                        \
    {                                                                                                                  \
        return count_of<LIST>(state, "Unit." #COUNT);                                                                  \
    }                                                                                                                  \
    int HAS(lua_State *state)                                                                                          \
    {                                                                                                                  \
        return has<LIST>(state, "Unit." #HAS);                                                                         \
    }                                                                                                                  \
    int GET(lua_State *state)                                                                                          \
    {                                                                                                                  \
        return object<LIST>(state, "Unit." #GET);                                                                      \
    }
IRONFERN_UNIT_LIST(MeshList, num_meshes, has_mesh, mesh)
IRONFERN_UNIT_LIST(LightList, num_lights, has_light, light)
IRONFERN_UNIT_LIST(CameraList, num_cameras, has_camera, camera)
IRONFERN_UNIT_LIST(LodObjectList, num_lod_objects, has_lod_object, lod_object)
IRONFERN_UNIT_LIST(TerrainList, num_terrains, has_terrain, terrain)
#undef IRONFERN_UNIT_LIST

// --- Materials ---------------------------------------------------------------------------------------------------

int set_material(lua_State *state)
{
    const char *const function = "Unit.set_material";
    Unit *unit = unit_of(state, function);
    if (!unit)
        return 0;
    // Both names are checked before the unit is changed, so a bad material argument leaves the
    // slot as it was. The slot name is not looked up here; it is passed to the unit as an id.
    if (!stack(state).is_id_key(2)) {
        log_warning("Lua", format_message("%s: argument 2 is a %s, not a slot name; nothing done", function,
                                          lua_type_name(state, 2)));
        return 0;
    }
    // Stays null when argument 3 is nil or left out, and also when the unit has no resource
    // manager. In both cases the unit's set_material is still called, with a null resource.
    const MaterialResource *resource = nullptr;
    if (!lua_isnoneornil(state, 3)) {
        if (!stack(state).is_id_key(3)) {
            log_warning("Lua", format_message("%s: argument 3 is a %s, not a material name; nothing done", function,
                                              lua_type_name(state, 3)));
            return 0;
        }
        // The manager falls back to the type's fallback material for a name it lacks.
        if (ResourceManager *resources = unit->resource_manager())
            resource = static_cast<const MaterialResource *>(
                resources->get(MaterialResource::RESOURCE_TYPE, stack(state).read_id_string64(3)));
    }
    // The slot is a 32-bit id while materials are looked up by 64-bit id, so the two arguments are
    // read at different widths. The id the unit returns goes back to the script as the call's one
    // result.
    const IdString64 previous = unit->set_material(IdString32::from_id(stack(state).read_id_string32(2)), resource);
    stack(state).push_id64(previous.id);
    return 1;
}

int set_light_material(lua_State *state)
{
    const char *const function = "Unit.set_light_material";
    Unit *unit = unit_of(state, function);
    if (!unit)
        return 0;
    // Only a light of this unit may be written through: the userdata is otherwise an unchecked pointer.
    void *light = lua_type(state, 2) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, 2) : nullptr;
    // The loop compares addresses and does not dereference the script's pointer, so a stale or
    // foreign one simply fails to match. Testing light first keeps a null argument from matching a
    // null entry in the list.
    bool owned = false;
    for (Light *l : unit->lights)
        owned = owned || (light && l == light);
    if (!owned) {
        log_warning("Lua", format_message("%s: argument 2 is not a light of the unit; nothing done", function));
        return 0;
    }
    if (!lua_isnoneornil(state, 3) && !stack(state).is_id_key(3)) {
        log_warning("Lua", format_message("%s: argument 3 is a %s, not a material name; nothing done", function,
                                          lua_type_name(state, 3)));
        return 0;
    }
    // A nil or missing material becomes id 0, so the unit's set_light_material is called in that
    // case too. Unlike set_material, nothing is loaded here and no previous id is returned.
    const u64 name = lua_isnoneornil(state, 3) ? 0 : stack(state).read_id_string64(3);
    unit->set_light_material(*static_cast<Light *>(light), IdString64::from_id(name));
    return 0;
}

// Takes the name as argument 1 and needs no unit. The answer is the 32-bit id as a number, not the
// 64-bit id that set_material returns.
int material_id(lua_State *state)
{
    if (!stack(state).is_id_key(1)) {
        log_warning("Lua", format_message("Unit.material_id: argument 1 is a %s, not a material name; nothing done",
                                          lua_type_name(state, 1)));
        return 0;
    }
    lua_pushinteger(state, stack(state).read_id_string32(1));
    return 1;
}

// --- Visibility --------------------------------------------------------------------------------------------------

int has_visibility_group(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.has_visibility_group");
    if (!unit)
        return 0;
    // A number or other non-name answers false without a warning, in line with the has functions
    // of the lists.
    lua_pushboolean(state, is_name_argument(state, 2) &&
                               unit->has_visibility_group(IdString32::from_id(stack(state).read_id_string32(2))));
    return 1;
}

int set_visibility(lua_State *state)
{
    const char *const function = "Unit.set_visibility";
    Unit *unit = unit_of(state, function);
    if (!unit)
        return 0;
    if (!is_name_argument(state, 2)) {
        log_warning("Lua", format_message("%s: argument 2 is a %s, not a visibility group name; nothing done", function,
                                          lua_type_name(state, 2)));
        return 0;
    }
    // lua_toboolean reads a missing argument as false, so leaving out the third argument passes
    // false. Any number, 0 included, counts as true in Lua.
    unit->set_visibility(IdString32::from_id(stack(state).read_id_string32(2)), lua_toboolean(state, 3) != 0);
    return 0;
}

int set_mesh_visibility(lua_State *state)
{
    const char *const function = "Unit.set_mesh_visibility";
    Unit *unit = unit_of(state, function);
    u32 i;
    if (!unit || !object_index(
                     state, 2, unit->meshes.size(), function, "mesh",
                     [unit](IdString32 name) { return unit->find_mesh_index(name); }, i))
        return 0;
    // Without a fourth argument the mask is 255; with "shadow_caster" it is 2, so only that bit is
    // passed on. The unit gets the engine index, already bounded by its mesh list.
    unit->set_mesh_visibility(i, lua_toboolean(state, 3) != 0, context_mask(state, 4));
    return 0;
}

int set_unit_visibility(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.set_unit_visibility");
    if (unit)
        unit->set_unit_visibility(lua_toboolean(state, 2) != 0);
    return 0;
}

// --- Bounds and properties ---------------------------------------------------------------------------------------

int box(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.box");
    if (!unit)
        return 0;
    const UnitBox b = unit->box(lua_toboolean(state, 2) != 0);
    Matrix4x4 pose = b.pose;
    // Scale is the box's, not the frame's.
    for (int row = 0; row < 3; ++row) {
        // Axes are stored as rows of four floats, so the rows start at m[0], m[4] and m[8]. Only
        // the first three floats of a row are divided; the fourth is left alone.
        f32 *r = pose.m + row * 4;
        const f32 length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        // A zero-length axis would divide by zero, so it stays zero. Its scale below is then 0 as
        // well, which makes the half extent on that axis 0.
        if (length > 0.0f)
            for (int k = 0; k < 3; ++k)
                r[k] /= length;
    }
    Vector3 half = {0, 0, 0};
    // Bounds with min above max on any axis count as empty: the half extents stay zero and the
    // pose keeps the frame's own origin. Equal min and max pass, giving a flat box that is still
    // centred.
    if (b.min.x <= b.max.x && b.min.y <= b.max.y && b.min.z <= b.max.z) {
        // The bounds are in the frame with its scale; the returned frame has none.
        const f32 *m = b.pose.m;
        // The lengths are taken from b.pose because the rows of pose have been normalised by now
        // and would give 1.
        const f32 scale[3] = {std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]),
                              std::sqrt(m[4] * m[4] + m[5] * m[5] + m[6] * m[6]),
                              std::sqrt(m[8] * m[8] + m[9] * m[9] + m[10] * m[10])};
        // For an x axis of length 2 with bounds from 1 to 3, the local centre 2 becomes 4 and,
        // below, the local half extent 1 becomes 2.
        const f32 centre[3] = {(b.min.x + b.max.x) * 0.5f * scale[0], (b.min.y + b.max.y) * 0.5f * scale[1],
                               (b.min.z + b.max.z) * 0.5f * scale[2]};
        half = {(b.max.x - b.min.x) * 0.5f * scale[0], (b.max.y - b.min.y) * 0.5f * scale[1],
                (b.max.z - b.min.z) * 0.5f * scale[2]};
        // Moves the origin, held in m[12] to m[14], along the unit-length axes. The centre already
        // includes the scale, so using the original axes here would apply it twice. With the
        // numbers above, the origin moves 4 along x.
        for (int k = 0; k < 3; ++k)
            pose.m[12 + k] += centre[0] * pose.m[k] + centre[1] * pose.m[4 + k] + centre[2] * pose.m[8 + k];
    }
    stack(state).push_matrix4x4(pose);
    stack(state).push_vector3(half.x, half.y, half.z);
    return 2;
}

constexpr i32 MAX_PROPERTY_KEYS = 8;

// The keys from argument 2 to last, at most 8 (longer paths keep their first 8), 0-terminated.
void read_property_path(lua_State *state, i32 last, u32 (&address)[MAX_PROPERTY_KEYS + 1])
{
    // Clears the whole array first, so the words after the last key are the terminator. The array
    // has one word more than the key limit, so a full path of 8 keys still ends in 0.
    for (u32 &word : address)
        word = 0;
    // Argument 1 is the unit, so keys start at 2. Two keys with last equal to 3 fill address[0]
    // and address[1]; with ten keys the last two are dropped without a warning.
    for (i32 i = 2, k = 0; i <= last && k < MAX_PROPERTY_KEYS; ++i, ++k)
        address[k] = stack(state).read_id_string32(i);
}

int get_property(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.get_property");
    if (!unit)
        return 0;
    u32 address[MAX_PROPERTY_KEYS + 1];
    read_property_path(state, lua_gettop(state), address);
    const f32 value = AnimationCurves::get_unit_property(*unit, address);
    // The curves signal a missing property with a reserved float, which is turned into no result
    // here. A property that holds exactly that value therefore also reads as nil.
    if (value == AnimationCurves::NO_VALUE)
        return 0;
    lua_pushnumber(state, value);
    return 1;
}

int set_property(lua_State *state)
{
    const char *const function = "Unit.set_property";
    Unit *unit = unit_of(state, function);
    if (!unit)
        return 0;
    const i32 top = lua_gettop(state);
    // The smallest valid call has three arguments: unit, one key and the value. The value must be
    // a real Lua number; a numeric string is refused, and so is a trailing nil.
    if (top < 3 || lua_type(state, top) != LUA_TNUMBER) {
        log_warning("Lua", format_message("%s: the last argument is a %s, not a number; nothing done", function,
                                          lua_type_name(state, top)));
        return 0;
    }
    u32 address[MAX_PROPERTY_KEYS + 1];
    // Stops one short of the top so that the value is not read as a key. For a call with unit, two
    // keys and a value, top is 4 and the path covers arguments 2 and 3.
    read_property_path(state, top - 1, address);
    AnimationCurves::set_unit_property(*unit, address, f32(lua_tonumber(state, top)));
    return 0;
}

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

// Gives a script index that can be passed back to the actor calls: with an offset of 1, engine
// index 0 is returned as 1 and object_index turns it back into 0. An unknown name or a number
// answers nothing, without the warning Unit.actor would log.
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
    // A valid index may still have a null pointer in its slot; the script then gets nothing and no
    // warning is logged.
    return push_object(state, unit->actors[i]);
}

int create_actor(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.create_actor");
    u32 i;
    if (!unit || !actor_index(state, *unit, "Unit.create_actor", i))
        return 0;
    // The factor is optional: anything but a real number, numeric strings included, is taken as 0.
    // What the unit returns is pushed as it is, so a null actor gives no result.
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
    // A missing or nil argument means true here, the opposite of the visibility calls. Only an
    // explicit false passes false.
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
    // Nil is a request to have no mover, so it is handled before mover_index, which would warn
    // about it. This path returns nothing.
    if (lua_isnoneornil(state, 2)) {
        unit->set_mover(nullptr);
        return 0;
    }
    // An unknown mover keeps the current one.
    u32 i;
    if (mover_index(state, 2, *unit, function, i))
        unit->set_mover(unit->movers[i]);
    // Read after the change, so it reports the mover the unit has now. After a refused argument
    // that is the mover it had before, so a returned object does not prove that the request was
    // accepted.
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
    // The conditions depend on each other from left to right: the index needs the unit, and the
    // slot needs the index. An empty slot answers nothing and logs no warning.
    if (!unit || !mover_index(state, 2, *unit, function, i) || !unit->movers[i])
        return 0;
    const f32 *position = temp_argument(state, 3, VECTOR3_TAG, function);
    if (!position)
        return 0;
    const f32 margin = lua_type(state, 4) == LUA_TNUMBER ? f32(lua_tonumber(state, 4)) : 0.0f;
    const MoverFit fit = unit->movers[i]->fits_at({position[0], position[1], position[2]}, margin);
    // A failed fit gives no result, so a script can test the first value directly. On success it
    // gets true and the position reported by the fit, which is not simply argument 3 echoed back.
    if (!fit.fits)
        return 0;
    lua_pushboolean(state, 1);
    stack(state).push_vector3(fit.position.x, fit.position.y, fit.position.z);
    return 2;
}

// --- Joints and the vehicle --------------------------------------------------------------------------------------

bool joint_index(lua_State *state, Unit &unit, const char *function, u32 &out)
{
    // The cast puts the result in the unsigned form object_index compares. A negative answer such
    // as -1 becomes 4294967295, which fails the test against the count and so is treated as an
    // unknown name.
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
    // Calling it again does not build a second vehicle: an existing one is returned. The pointer
    // is read after creation, so if there is still none the script gets nothing.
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
    // The flag is shared by all units, so the message appears once per run however many cloth
    // calls are made. It has no locking and relies on the calls staying on the main thread.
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
    // Taken as a non-const unit, unlike find_actor and find_mover, because the cloth name lookup
    // can grow the unit's slots.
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
    // The lookup is made only for its warnings, so its result is dropped and nothing is destroyed.
    if (unit)
        cloth_index(state, *unit, "Unit.destroy_cloth", i);
    return 0;
}

int set_cloth_visibility(lua_State *state)
{
    Unit *unit = unit_of(state, "Unit.set_cloth_visibility");
    u32 i;
    // The index is used only after cloth_index has set it, and the state is changed only when the
    // slot holds a cloth. An empty slot is passed over without a further warning.
    if (unit && cloth_index(state, *unit, "Unit.set_cloth_visibility", i) && unit->cloths[i])
        unit->set_cloth_state(i, lua_toboolean(state, 3) != 0, context_mask(state, 4));
    return 0;
}

} // namespace unit_module_objects

void register_unit_object_functions(lua_State *state)
{
    namespace uo = unit_module_objects;
    // The text in each entry is the name scripts call. It is separate from the "Unit." names the
    // functions use in their warnings, so a rename has to be made in both places.
    static const ScriptFunctionEntry functions[] = {
        {"num_meshes", uo::num_meshes},
        {"has_mesh", uo::has_mesh},
        {"mesh", uo::mesh},
        {"set_material", uo::set_material},
        {"set_light_material", uo::set_light_material},
        {"material_id", uo::material_id},
        {"num_lights", uo::num_lights},
        {"has_light", uo::has_light},
        {"light", uo::light},
        {"num_cameras", uo::num_cameras},
        {"has_camera", uo::has_camera},
        {"camera", uo::camera},
        {"num_lod_objects", uo::num_lod_objects},
        {"has_lod_object", uo::has_lod_object},
        {"lod_object", uo::lod_object},
        {"num_terrains", uo::num_terrains},
        {"has_terrain", uo::has_terrain},
        {"terrain", uo::terrain},
        {"has_visibility_group", uo::has_visibility_group},
        {"set_visibility", uo::set_visibility},
        {"set_mesh_visibility", uo::set_mesh_visibility},
        {"set_unit_visibility", uo::set_unit_visibility},
        {"box", uo::box},
        {"get_property", uo::get_property},
        {"set_property", uo::set_property},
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
    // The old names point at the same functions as the new ones, so behaviour and results match,
    // and a warning from the function itself uses the terrain name.
    register_script_deprecated_function(
        state, UNIT_MODULE, "num_landscapes", uo::num_terrains,
        "2016-09-28 Landscape has changed name to Terrain. Please use Unit.num_terrains instead.");
    register_script_deprecated_function(
        state, UNIT_MODULE, "landscape", uo::terrain,
        "2016-09-28 Landscape has changed name to Terrain. Please use Unit.terrain instead.");
}

} // namespace ironfern
