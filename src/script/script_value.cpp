/*
 * Turns script values into names for messages and ties engine objects to the full userdata scripts
 * hold. A cache table keyed by object address leads to a pointer-sized userdata: pushing fills it,
 * forgetting zeroes the pointer and drops the entry, and argument checks read the pointer back,
 * taking zero as a destroyed object. The metatable stored in the registry under the module name is
 * what identifies a userdata, so that name must be registered before objects are pushed. Apart
 * from the push, which leaves one new value, the functions leave the Lua stack at the height they
 * found it.
 */
#include "script/script_value.h"

#include "foundation/log.h"

#include <lua.hpp>

namespace ironfern {

namespace script_value {

struct TagName {
    u32 tag;
    const char *name;
};

// Stale forms are listed one by one instead of being derived from the live tag, because a tag plus
// one is not always stale: Actor's 0x1CC84619 plus one is Vehicle's 0x1CC8461A. A new kind of
// temporary needs both rows here.
const TagName g_tag_names[] = {
    {VECTOR2_TAG, "Vector2"},
    {VECTOR2_TAG + STALE_TAG_OFFSET, "Stale Vector2"},
    {VECTOR3_TAG, "Vector3"},
    {VECTOR3_TAG + STALE_TAG_OFFSET, "Stale Vector3"},
    {VECTOR4_TAG, "Vector4"},
    {VECTOR4_TAG + STALE_TAG_OFFSET, "Stale Vector4"},
    {MATRIX4X4_TAG, "Matrix4x4"},
    {MATRIX4X4_TAG + STALE_TAG_OFFSET, "Stale Matrix4x4"},
    {ID_STRING32_TAG, "IdString32"},
    {ID_STRING32_TAG + STALE_TAG_OFFSET, "Stale IdString32"},
    {ID_STRING64_TAG, "IdString64"},
    {ID_STRING64_TAG + STALE_TAG_OFFSET, "Stale IdString64"},
    {MESH_OBJECT_TAG, "MeshObject"},
    {ACTOR_TAG, "Actor"},
    {VEHICLE_TAG, "Vehicle"},
    {COMPONENT_TAG, "Component"},
    {CLOTH_TAG, "Cloth"},
    {ANIMATION_CURVES_RESOURCE_TAG, "AnimationCurvesResource"},
    {LOCALIZER_RESOURCE_TAG, "LocalizerResource"},
    {GUI_TAG, "Gui"},
    {NAVIGATION_MESH_TAG, "NavigationMesh"},
    {LINE_OBJECT_TAG, "LineObject"},
    {VECTOR_FIELD_TAG, "VectorField"},
    {VIEWPORT_TAG, "Viewport"},
    {SHADING_ENVIRONMENT_TAG, "ShadingEnvironment"},
    {CAMERA_TAG, "Camera"},
    {LIGHT_TAG, "Light"},
    {LEVEL_TAG, "Level"},
    {MOVER_TAG, "Mover"},
    {MATERIAL_TAG, "Material"},
    {JOINT_TAG, "Joint"},
};

// Registry reference 2 of the Lua environment: the weak-valued cache of full userdata per engine object.
constexpr int OBJECT_USERDATA_CACHE_REF = 2;

i32 g_script_index_offset = 1;

} // namespace script_value

const char *script_tag_name(u32 tag)
{
    for (const script_value::TagName &entry : script_value::g_tag_names)
        if (entry.tag == tag)
            return entry.name;
    return nullptr;
}

const char *lua_type_name(lua_State *state, i32 index)
{
    int type = lua_type(state, index);
    if (type == LUA_TUSERDATA) {
        if (!lua_getmetatable(state, index))
            return "unknown full userdata";
        const char *name = "unknown full userdata";
        // The nil key starts the traversal. Inside the loop the metatable sits at -3, the key at
        // -2 and the value at -1.
        lua_pushnil(state);
        while (lua_next(state, LUA_REGISTRYINDEX)) {
            // Only string keys are module names; reference numbers are skipped (lua_tostring would convert them
            // in place and break the traversal).
            if (lua_type(state, -2) == LUA_TSTRING && lua_rawequal(state, -1, -3)) {
                name = lua_tostring(state, -2);
                // Drops key and value but leaves the metatable for the pop after the loop, the
                // same height lua_next leaves when it runs out of keys.
                lua_pop(state, 2);
                break;
            }
            // Only the value goes; lua_next needs the key to find the following entry.
            lua_pop(state, 1);
        }
        lua_pop(state, 1);
        return name;
    }
    if (type != LUA_TLIGHTUSERDATA)
        return lua_typename(state, type);
    const void *value = lua_touserdata(state, index);
    if (!value)
        return "nullptr";
    // Handles are told apart by their low two bits before anything is dereferenced: unit 5 is 5 *
    // 4 + 1 = 21, entity 5 is 23, and neither is an address.
    if (is_unit_script_value(value))
        return "Unit";
    if (is_entity_script_value(value))
        return "Entity";
    // With 1 and 3 handled above, this catches low bits of 2, so only multiples of four go on to
    // be read as a tag word.
    if ((reinterpret_cast<uintptr_t>(value) & 3) != 0)
        return "unknown light userdata";
    u32 tag;
    __builtin_memcpy(&tag, value, 4);
    const char *name = script_tag_name(tag);
    return name ? name : "unknown light userdata";
}

void push_cached_userdata(lua_State *state, void *object, const char *module_name)
{
    lua_rawgeti(state, LUA_REGISTRYINDEX, script_value::OBJECT_USERDATA_CACHE_REF);
    if (!lua_istable(state, -1)) {
        // A state without the environment's cache still gets a working, if uncached, userdata.
        lua_pop(state, 1);
        void *block = lua_newuserdata(state, sizeof(void *));
        __builtin_memcpy(block, &object, sizeof(void *));
        lua_getfield(state, LUA_REGISTRYINDEX, module_name);
        lua_setmetatable(state, -2);
        return;
    }
    lua_pushlightuserdata(state, object);
    lua_rawget(state, -2);
    // A cached userdata that no longer holds the object (finalised, or forgotten) belongs to an earlier object at
    // this address: the new object gets a userdata of its own.
    void *held = nullptr;
    if (lua_type(state, -1) == LUA_TUSERDATA && lua_objlen(state, -1) == sizeof(void *))
        __builtin_memcpy(&held, lua_touserdata(state, -1), sizeof(void *));
    // A missing entry leaves held null, so a first push and an outdated entry both take this path.
    if (held != object) {
        lua_pop(state, 1);
        void *block = lua_newuserdata(state, sizeof(void *));
        __builtin_memcpy(block, &object, sizeof(void *));
        lua_pushlightuserdata(state, object);
        lua_pushvalue(state, -2);
        // Index -4 is the cache, below the new userdata, the key and the copied value. The store
        // pops the last two and leaves the userdata on top.
        lua_rawset(state, -4);
    }
    lua_getfield(state, LUA_REGISTRYINDEX, module_name);
    lua_setmetatable(state, -2);
    // Takes the cache out from under the userdata, so the caller gains exactly one value.
    lua_remove(state, -2);
}

void forget_object_userdata(lua_State *state, void *object)
{
    if (!object)
        return;
    lua_rawgeti(state, LUA_REGISTRYINDEX, script_value::OBJECT_USERDATA_CACHE_REF);
    if (lua_istable(state, -1)) {
        lua_pushlightuserdata(state, object);
        lua_rawget(state, -2);
        if (lua_type(state, -1) == LUA_TUSERDATA && lua_objlen(state, -1) == sizeof(void *)) {
            void *held;
            __builtin_memcpy(&held, lua_touserdata(state, -1), sizeof(void *));
            // The pointer is cleared before the entry is removed, since the entry is the only
            // route from the address to the userdata. A userdata holding another pointer is left
            // untouched, though the entry still goes.
            if (held == object)
                __builtin_memset(lua_touserdata(state, -1), 0, sizeof(void *));
        }
        lua_pop(state, 1);
        lua_pushlightuserdata(state, object);
        lua_pushnil(state);
        lua_rawset(state, -3);
    }
    lua_pop(state, 1);
}

// Size alone cannot tell modules apart, as every cached object uses a pointer-sized block, so the
// metatable decides. The returned block stays valid after the pops because the value at index
// still keeps it alive.
void *module_userdata(lua_State *state, i32 index, const char *module_name, u32 size)
{
    if (lua_type(state, index) != LUA_TUSERDATA || lua_objlen(state, index) != size)
        return nullptr;
    void *block = lua_touserdata(state, index);
    if (!lua_getmetatable(state, index))
        return nullptr;
    lua_getfield(state, LUA_REGISTRYINDEX, module_name);
    const bool ours = lua_istable(state, -1) && lua_rawequal(state, -1, -2);
    lua_pop(state, 2);
    return ours ? block : nullptr;
}

void *cached_object_argument(lua_State *state, i32 index, const char *module_name, const char *function)
{
    void *block = module_userdata(state, index, module_name, sizeof(void *));
    if (!block) {
        log_warning("Lua", format_message("%s: argument %d is a %s, not a %s; nothing done", function, index,
                                          lua_type_name(state, index), module_name));
        return nullptr;
    }
    void *object;
    __builtin_memcpy(&object, block, sizeof(void *));
    if (!object)
        log_warning("Lua", format_message("%s: the %s of argument %d has been destroyed; nothing done", function,
                                          module_name, index));
    return object;
}

// Indices already handed out are not converted: engine index 0 given out as 1 under offset 1 would
// be read back as 1 once the offset is 0.
void set_script_index_offset(i32 offset)
{
    script_value::g_script_index_offset = offset;
}

} // namespace ironfern
