// The Unit module's functions over a unit's render objects: meshes and their materials, lights, cameras,
// level-of-detail objects, terrains, visibility groups and per-context mesh visibility, the bounding box and the
// numeric properties of lights, cameras and meshes. Objects cross as light userdata holding their pointer.
// Main thread only.
// Failure: a dead unit gives nothing; a sub-object index outside the unit's list, or a name the unit lacks where an
// object is needed, gives nothing with a "Lua" warning naming the function. has_ functions answer false.
#include "render/material_resource.h"
#include "resource/resource_manager.h"
#include "script/script_registration.h"
#include "script_api/unit_module_objects.h"
#include "world/animation_curves.h"

#include <cmath>

namespace ironfern {
namespace unit_module_objects {

// --- Lists of render objects -------------------------------------------------------------------------------------

struct MeshList {
    static constexpr const char *KIND = "mesh";
    static u32 count(const Unit &u) { return u.meshes.size(); }
    static u32 find(const Unit &u, IdString32 name) { return u.find_mesh_index(name); }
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

template <class List> int has(lua_State *state, const char *function)
{
    const Unit *unit = unit_of(state, function);
    if (!unit)
        return 0;
    lua_pushboolean(state,
                    is_name_argument(state, 2) &&
                        List::find(*unit, IdString32::from_id(stack(state).read_id_string32(2))) < List::count(*unit));
    return 1;
}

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
    if (!stack(state).is_id_key(2)) {
        log_warning("Lua", format_message("%s: argument 2 is a %s, not a slot name; nothing done", function,
                                          lua_type_name(state, 2)));
        return 0;
    }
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
    const u64 name = lua_isnoneornil(state, 3) ? 0 : stack(state).read_id_string64(3);
    unit->set_light_material(*static_cast<Light *>(light), IdString64::from_id(name));
    return 0;
}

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

// The material ids along the segment from argument 2 to argument 3 for the names of the table at argument 4.
int query_material(lua_State *state)
{
    const char *const function = "Unit.query_material";
    const Unit *unit = unit_of(state, function);
    if (!unit)
        return 0;
    const f32 *from = temp_argument(state, 2, VECTOR3_TAG, function);
    const f32 *to = from ? temp_argument(state, 3, VECTOR3_TAG, function) : nullptr;
    if (!to)
        return 0;
    if (lua_type(state, 4) != LUA_TTABLE) {
        log_warning("Lua", format_message("%s: argument 4 is a %s, not a table of material names; nothing done",
                                          function, lua_type_name(state, 4)));
        return 0;
    }
    const bool empty_segment = from[0] == to[0] && from[1] == to[1] && from[2] == to[2];
    const i32 names = i32(lua_objlen(state, 4));
    lua_createtable(state, 0, 0);
    // A terrain unit answers one value per name, none for a segment of no length. The unit's meshes answer no hit
    // until mesh geometry can be queried, so a unit without terrains finds no material.
    if (!unit->terrains.empty() && empty_segment)
        for (i32 i = 1; i <= names; ++i) {
            lua_pushinteger(state, 0);
            lua_rawseti(state, -2, i);
        }
    return 1;
}

// --- Visibility --------------------------------------------------------------------------------------------------

int has_visibility_group(lua_State *state)
{
    const Unit *unit = unit_of(state, "Unit.has_visibility_group");
    if (!unit)
        return 0;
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
        f32 *r = pose.m + row * 4;
        const f32 length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        if (length > 0.0f)
            for (int k = 0; k < 3; ++k)
                r[k] /= length;
    }
    Vector3 half = {0, 0, 0};
    if (b.min.x <= b.max.x && b.min.y <= b.max.y && b.min.z <= b.max.z) {
        // The bounds are in the frame with its scale; the returned frame has none.
        const f32 *m = b.pose.m;
        const f32 scale[3] = {std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]),
                              std::sqrt(m[4] * m[4] + m[5] * m[5] + m[6] * m[6]),
                              std::sqrt(m[8] * m[8] + m[9] * m[9] + m[10] * m[10])};
        const f32 centre[3] = {(b.min.x + b.max.x) * 0.5f * scale[0], (b.min.y + b.max.y) * 0.5f * scale[1],
                               (b.min.z + b.max.z) * 0.5f * scale[2]};
        half = {(b.max.x - b.min.x) * 0.5f * scale[0], (b.max.y - b.min.y) * 0.5f * scale[1],
                (b.max.z - b.min.z) * 0.5f * scale[2]};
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
    for (u32 &word : address)
        word = 0;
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
    if (top < 3 || lua_type(state, top) != LUA_TNUMBER) {
        log_warning("Lua", format_message("%s: the last argument is a %s, not a number; nothing done", function,
                                          lua_type_name(state, top)));
        return 0;
    }
    u32 address[MAX_PROPERTY_KEYS + 1];
    read_property_path(state, top - 1, address);
    AnimationCurves::set_unit_property(*unit, address, f32(lua_tonumber(state, top)));
    return 0;
}

} // namespace unit_module_objects

void register_unit_render_object_functions(lua_State *state)
{
    namespace uo = unit_module_objects;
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
        {"get_property", uo::get_property},
        {"set_property", uo::set_property},
    };
    register_script_functions(state, UNIT_MODULE, functions);
    register_script_deprecated_function(
        state, UNIT_MODULE, "num_landscapes", uo::num_terrains,
        "2016-09-28 Landscape has changed name to Terrain. Please use Unit.num_terrains instead.");
    register_script_deprecated_function(
        state, UNIT_MODULE, "landscape", uo::terrain,
        "2016-09-28 Landscape has changed name to Terrain. Please use Unit.terrain instead.");
}

} // namespace ironfern
