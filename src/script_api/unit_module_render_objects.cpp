// The Unit module's functions over a unit's render objects: meshes and their materials, lights, cameras,
// level-of-detail objects, terrains, visibility groups and per-context mesh visibility, the bounding box and the
// numeric properties of lights, cameras and meshes. Each reads and checks its arguments and calls the Unit C API
// entry of its name, which plug-ins share. Objects cross as light userdata holding their pointer. Main thread only.
// Failure: a dead unit gives nothing; a sub-object index outside the unit's list, or a name the unit lacks where an
// object is needed, gives nothing with a "Lua" warning naming the function. has_ functions answer false.
#include "foundation/temp_allocator.h"
#include "plugin/unit_c_api_render_objects.h"
#include "script/luajit_layout.h"
#include "script/script_registration.h"
#include "script_api/id_key_cache.h"
#include "script_api/unit_module_objects.h"
#include "world/animation_curves.h"

#include <cstring>

namespace ironfern {
namespace unit_module_objects {

// --- Lists of render objects -------------------------------------------------------------------------------------

struct MeshList {
    // This list and the four after it share one shape, KIND, count, find and at, which is what
    // count_of, has and object need from their List. Another kind of object takes a struct of that
    // shape, an IRONFERN_UNIT_LIST line and its rows in the registration table.
    static constexpr const char *KIND = "mesh";
    static u32 count(UnitHandle u) { return unit_c_api_num_meshes(u); }
    static i32 find(UnitHandle u, u32 name) { return unit_c_api_find_mesh(u, name); }
    static void *at(UnitHandle u, u32 i, const char *text) { return unit_c_api_mesh(u, i, text); }
};
struct LightList {
    static constexpr const char *KIND = "light";
    static u32 count(UnitHandle u) { return unit_c_api_num_lights(u); }
    static i32 find(UnitHandle u, u32 name) { return unit_c_api_find_light(u, name); }
    static void *at(UnitHandle u, u32 i, const char *text) { return unit_c_api_light(u, i, text); }
};
struct CameraList {
    static constexpr const char *KIND = "camera";
    static u32 count(UnitHandle u) { return unit_c_api_num_cameras(u); }
    static i32 find(UnitHandle u, u32 name) { return unit_c_api_find_camera(u, name); }
    static void *at(UnitHandle u, u32 i, const char *text) { return unit_c_api_camera(u, i, text); }
};
struct LodObjectList {
    static constexpr const char *KIND = "LOD object";
    static u32 count(UnitHandle u) { return unit_c_api_num_lod_objects(u); }
    static i32 find(UnitHandle u, u32 name) { return unit_c_api_find_lod_object(u, name); }
    static void *at(UnitHandle u, u32 i, const char *text) { return unit_c_api_lod_object(u, i, text); }
};
struct TerrainList {
    static constexpr const char *KIND = "terrain";
    static u32 count(UnitHandle u) { return unit_c_api_num_terrains(u); }
    static i32 find(UnitHandle u, u32 name) { return unit_c_api_find_terrain(u, name); }
    static void *at(UnitHandle u, u32 i, const char *text) { return unit_c_api_terrain(u, i, text); }
};

template <class List> int count_of(lua_State *state, const char *function)
{
    UnitHandle handle;
    return unit_of(state, function, handle) ? push_count(state, List::count(handle)) : 0;
}

template <class List> int has(lua_State *state, const char *function)
{
    UnitHandle handle;
    if (!unit_of(state, function, handle))
        return 0;
    // find answers an index and 0 is a hit, hence the comparison instead of a test for truth. An
    // argument that is no name gives false without a lookup; a failed unit check is what gives no
    // value at all.
    lua_pushboolean(state, is_name_argument(state, 2) && List::find(handle, stack(state).read_id_string32(2)) >= 0);
    return 1;
}

template <class List> int object(lua_State *state, const char *function)
{
    return push_sub_object(state, function, List::KIND, List::at, List::count, List::find);
}

// #COUNT, #HAS and #GET turn the function names into text that joins onto "Unit.", so num_meshes
// warns as "Unit.num_meshes" and the two cannot drift apart.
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
// Each line defines three functions; this one makes num_meshes, has_mesh and mesh, which the table
// further down registers.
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
    UnitHandle handle;
    if (!unit_of(state, function, handle))
        return 0;
    if (!stack(state).is_id_key(2)) {
        log_warning("Lua", format_message("%s: argument 2 is a %s, not a slot name; nothing done", function,
                                          lua_type_name(state, 2)));
        return 0;
    }
    // The slot is read as a 32-bit id and the material as a 64-bit one, so the two readers must
    // not be swapped.
    const u32 slot = stack(state).read_id_string32(2);
    // A nil or missing material goes to the reset entry instead of the set entry. Both branches
    // hand the script the 64-bit id their entry answers with.
    if (lua_isnoneornil(state, 3)) {
        stack(state).push_id64(unit_c_api_reset_material(handle, slot));
        return 1;
    }
    if (!stack(state).is_id_key(3)) {
        log_warning("Lua", format_message("%s: argument 3 is a %s, not a material name; nothing done", function,
                                          lua_type_name(state, 3)));
        return 0;
    }
    // Argument 4 ("suppress_slot_assignment_warning") changes nothing: no slot-assignment warning exists.
    stack(state).push_id64(
        unit_c_api_set_material(handle, slot, stack(state).read_id_string64(3), object_text(state, 3)));
    return 1;
}

int set_light_material(lua_State *state)
{
    const char *const function = "Unit.set_light_material";
    UnitHandle handle;
    Unit *unit = unit_of(state, function, handle);
    if (!unit)
        return 0;
    // Only a light of this unit may be written through: the userdata is otherwise an unchecked pointer.
    void *light = lua_type(state, 2) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, 2) : nullptr;
    // The argument is only compared by address here and is cast to Light after a match. Testing
    // light itself keeps an argument of the wrong type, which has become null, from matching a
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
    // Without a material name the same entry is called with 0, where set_material has a separate
    // reset entry.
    const u64 name = lua_isnoneornil(state, 3) ? 0 : stack(state).read_id_string64(3);
    unit_c_api_set_light_material(handle, static_cast<Light *>(light), name);
    return 0;
}

int material_id(lua_State *state)
{
    if (!stack(state).is_id_key(1)) {
        log_warning("Lua", format_message("Unit.material_id: argument 1 is a %s, not a material name; nothing done",
                                          lua_type_name(state, 1)));
        return 0;
    }
    // Lua numbers are doubles, exact for whole numbers up to 2 to the 53rd, so a 32-bit id passes
    // unchanged, while a 64-bit one could lose its low bits.
    lua_pushinteger(state, stack(state).read_id_string32(1));
    return 1;
}

// The material values along the segment from argument 2 to argument 3 for the names of the table at argument 4.
int query_material(lua_State *state)
{
    const char *const function = "Unit.query_material";
    UnitHandle handle;
    if (!unit_of(state, function, handle))
        return 0;
    const f32 *from = temp_argument(state, 2, VECTOR3_TAG, function);
    // Argument 3 is read only when argument 2 was good, so the single test of to covers both.
    const f32 *to = from ? temp_argument(state, 3, VECTOR3_TAG, function) : nullptr;
    if (!to)
        return 0;
    if (lua_type(state, 4) != LUA_TTABLE) {
        log_warning("Lua", format_message("%s: argument 4 is a %s, not a table of material names; nothing done",
                                          function, lua_type_name(state, 4)));
        return 0;
    }
    const u32 n = u32(lua_objlen(state, 4));
    TempAllocator temp;
    // Both arrays get at least 10 entries: a table of 3 names gives 10, one of 25 gives 25. The
    // byte size is worked out in 64 bits so that a large count cannot wrap.
    const u32 capacity = n > 10 ? n : 10;
    u32 *ids = static_cast<u32 *>(temp.allocate(u64(capacity) * sizeof(u32), alignof(u32)).pointer);
    u32 *out = static_cast<u32 *>(temp.allocate(u64(capacity) * sizeof(u32), alignof(u32)).pointer);
    for (u32 i = 0; i < n; ++i) {
        lua_rawgeti(state, 4, i32(i) + 1);
        // An entry that is no id key keeps its place as 0 instead of being dropped, so ids[i]
        // still belongs to table entry i + 1.
        ids[i] = stack(state).is_id_key(-1) ? stack(state).read_id_string32(-1) : 0;
        // Without the pop each turn would leave a value behind, and a long table would overrun the
        // Lua stack.
        lua_pop(state, 1);
    }
    const u32 written = unit_c_api_query_material(handle, {from[0], from[1], from[2]}, {to[0], to[1], to[2]}, n,
                                                  ids, out);
    // The result follows the number the entry says it wrote, not n, and that number must stay
    // within capacity, the size of out. Zero gives an empty table, not nil.
    lua_createtable(state, i32(written), 0);
    for (u32 i = 0; i < written; ++i) {
        lua_pushinteger(state, out[i]);
        lua_rawseti(state, -2, i32(i) + 1);
    }
    return 1;
}

// --- Visibility --------------------------------------------------------------------------------------------------

int has_visibility_group(lua_State *state)
{
    UnitHandle handle;
    if (!unit_of(state, "Unit.has_visibility_group", handle))
        return 0;
    lua_pushboolean(state, is_name_argument(state, 2) &&
                               unit_c_api_has_visibility_group(handle, stack(state).read_id_string32(2)));
    return 1;
}

int set_visibility(lua_State *state)
{
    const char *const function = "Unit.set_visibility";
    UnitHandle handle;
    if (!unit_of(state, function, handle))
        return 0;
    // Only the kind of argument is tested here. A group name the unit lacks still goes on to the
    // entry, together with its text.
    if (!is_name_argument(state, 2)) {
        log_warning("Lua", format_message("%s: argument 2 is a %s, not a visibility group name; nothing done", function,
                                          lua_type_name(state, 2)));
        return 0;
    }
    unit_c_api_set_visibility(handle, stack(state).read_id_string32(2), lua_toboolean(state, 3) != 0,
                              object_text(state, 2));
    return 0;
}

int set_mesh_visibility(lua_State *state)
{
    const char *const function = "Unit.set_mesh_visibility";
    UnitHandle handle;
    u32 i;
    if (!unit_of(state, function, handle) ||
        !object_index(
            state, 2, unit_c_api_num_meshes(handle), function, "mesh",
            [handle](IdString32 name) { return u32(unit_c_api_find_mesh(handle, name.id)); }, i))
        return 0;
    // Scripts pass the state third and the context fourth, while the entry takes the context
    // first. The text is that of the context argument, not of the mesh.
    unit_c_api_set_mesh_visibility(handle, i, context_argument(state, 4), lua_toboolean(state, 3) != 0, 0,
                                   object_text(state, 4));
    return 0;
}

int set_unit_visibility(lua_State *state)
{
    UnitHandle handle;
    if (unit_of(state, "Unit.set_unit_visibility", handle))
        unit_c_api_set_unit_visibility(handle, lua_toboolean(state, 2) != 0);
    return 0;
}

// --- Bounds and properties ---------------------------------------------------------------------------------------

int box(lua_State *state)
{
    UnitOrientedBox b;
    // b is read only after the entry answers true; a false answer ends the call with no values.
    if (!unit_c_api_box(unit_argument(state, 1, "Unit.box"), lua_toboolean(state, 2) != 0, &b))
        return 0;
    stack(state).push_matrix4x4(b.pose);
    // The second result holds half extents: a box of 2 by 4 by 6 gives 1, 2 and 3.
    stack(state).push_vector3(b.half_extents.x, b.half_extents.y, b.half_extents.z);
    return 2;
}

// The key arrays have one entry more, 9 in all. The property entries take the keys without a
// count, so the end of a path has to show in the array itself, even for a full path of 8.
constexpr i32 MAX_PROPERTY_KEYS = 8;

int get_property(lua_State *state)
{
    namespace lj = luajit_layout;
    const char *const function = "Unit.get_property";
    // The shortcuts below touch LuaJIT's stack memory directly and hold only for a layout the code
    // knows. Otherwise each step falls back to the ordinary route.
    const bool known = lj::layout_known();
    UnitHandle handle = NO_UNIT_HANDLE;
    bool read = false;
    if (known) {
        // A unit straight from its slot; anything else as unit_argument reads it.
        constexpr u32 LIGHT_USERDATA_TAG = ~3u;
        const lj::RawValue *base = lj::stack_base(state);
        // With no arguments base equals the top and base[0] holds no argument, so the bounds test
        // must come before the tag is read.
        if (base < lj::stack_top(state) && lj::raw_tag(base[0]) == LIGHT_USERDATA_TAG) {
            // The slot packs the type tag and the pointer into one value; the mask strips the tag
            // and leaves the pointer bits.
            const void *value = reinterpret_cast<const void *>(uintptr_t(base[0] & lj::LIGHT_USERDATA_LOW_BITS));
            // A light userdata can hold any pointer, so a handle is taken only when the value is a
            // unit's. Otherwise read stays false and unit_argument decides.
            read = is_unit_script_value(value);
            handle = read ? script_value_handle(value) : handle;
        }
    }
    if (!read)
        handle = unit_argument(state, 1, function);
    // A path longer than 8 keys is read up to its 8th.
    u32 keys[MAX_PROPERTY_KEYS + 1];
    // The positions run from 2 to the last argument, both included. The function passes itself
    // along, as set_property does, and both are registered through register_cached_key_functions.
    read_cached_keys(state, get_property, 2, known ? lj::stack_size(state) : lua_gettop(state), keys,
                     MAX_PROPERTY_KEYS);
    const f64 value = unit_c_api_get_property(handle, keys);
    // The match is exact, so NO_VALUE has to be an ordinary number: a NaN would never compare
    // equal.
    if (value == AnimationCurves::NO_VALUE)
        return 0;
    // A number goes straight into its slot; a NaN (which must take LuaJIT's one form) through the API.
    lj::RawValue raw;
    // Copying the bytes gets the double's bit pattern without reading it through a pointer of
    // another type, which C++ does not allow.
    std::memcpy(&raw, &value, 8);
    // value != value holds only for a NaN. push_stack_value stands last because it does the push
    // itself; if an earlier test holds or it answers false, lua_pushnumber pushes instead, so one
    // value lands on the stack either way.
    if (value != value || !known || !lj::push_stack_value(state, raw))
        lua_pushnumber(state, value);
    return 1;
}

int set_property(lua_State *state)
{
    const char *const function = "Unit.set_property";
    UnitHandle handle;
    if (!unit_of(state, function, handle))
        return 0;
    const i32 top = lua_gettop(state);
    // The shortest call is a unit, one key and a number, hence 3. The string "5" is refused,
    // although lua_tonumber would convert it.
    if (top < 3 || lua_type(state, top) != LUA_TNUMBER) {
        log_warning("Lua", format_message("%s: the last argument is a %s, not a number; nothing done", function,
                                          lua_type_name(state, top)));
        return 0;
    }
    u32 keys[MAX_PROPERTY_KEYS + 1];
    // The last argument is the value, so the keys stop before it: with top at 4 the keys are
    // arguments 2 and 3 and the value is argument 4.
    read_cached_keys(state, set_property, 2, top - 1, keys, MAX_PROPERTY_KEYS);
    // The number is narrowed to f32 on its way in, so 0.1 arrives as roughly 0.100000001.
    unit_c_api_set_property(handle, f32(lua_tonumber(state, top)), keys);
    return 0;
}

} // namespace unit_module_objects

void register_unit_render_object_functions(lua_State *state)
{
    namespace uo = unit_module_objects;
    // get_property and set_property are missing from this table on purpose: they go through the
    // separate registration below.
    static const ScriptFunctionEntry functions[] = {
        {"num_meshes", uo::num_meshes},
        {"has_mesh", uo::has_mesh},
        {"mesh", uo::mesh},
        {"set_material", uo::set_material},
        {"set_light_material", uo::set_light_material},
        {"material_id", uo::material_id},
        {"query_material", uo::query_material},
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
    };
    register_script_functions(state, UNIT_MODULE, functions);
    // Property paths repeat the same key strings call after call: their ids are remembered.
    static const ScriptFunctionEntry property_functions[] = {
        {"get_property", uo::get_property},
        {"set_property", uo::set_property},
    };
    register_cached_key_functions(state, UNIT_MODULE, property_functions);
    register_script_deprecated_function(
        state, UNIT_MODULE, "num_landscapes", uo::num_terrains,
        "2016-09-28 Landscape has changed name to Terrain. Please use Unit.num_terrains instead.");
    // The old name runs the very same function, so a warning raised through Unit.landscape names
    // Unit.terrain.
    register_script_deprecated_function(
        state, UNIT_MODULE, "landscape", uo::terrain,
        "2016-09-28 Landscape has changed name to Terrain. Please use Unit.terrain instead.");
}

} // namespace ironfern
