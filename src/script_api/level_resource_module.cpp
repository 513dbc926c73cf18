/*
 * Answers script queries straight from a packed level resource, without spawning a level. A query
 * turns argument 1 into the resource pointer and stops with no results when there is none; one
 * about a single unit then checks argument 2 against the resource's unit count before it indexes a
 * table. Script data is read into a PropertyBlob: either a scratch one that ends with the call, or
 * one held by a DynamicData userdata until its __gc deletes it. The registrar sets the two globals
 * first, because the lookups and the new blobs depend on them.
 */
#include "script_api/level_resource_module.h"

#include "foundation/allocator.h"
#include "foundation/property_blob.h"
#include "foundation/temp_allocator.h"
#include "plugin/application_host.h"
#include "render/unit_resource.h"
#include "resource/resource_manager.h"
#include "script/lua_stack.h"
#include "script/script_data.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_api/module_arguments.h"
#include "world/level_resource.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace level_resource_module {

const char *const M = "LevelResource";
// One name ties together the values push_dynamic_data makes, the check that reads them back and
// the module that holds get and __gc, so all of them must keep using it.
const char *const DATA = "DynamicData";

// Set by the registrar; get_data and get_unit_data are plain functions and carry no upvalue.
ApplicationHost *g_application = nullptr;
// Source of the blobs that DynamicData values hold; the scratch blobs of get_data and
// get_unit_data do not come from it.
Allocator *g_script_allocator = nullptr;

// The offset of 0 keeps argument numbers equal to Lua's own. The data getters build their LuaStack
// with 1 or 2 instead, to step over arguments already read.
LuaStack stack_of(lua_State *state)
{
    return LuaStack{state, 0, 0};
}

// The loaded level resource named by argument 1, or null: a level that is not loaded has nothing to answer.
const void *resource_argument(lua_State *state)
{
    ResourceManager *resources = g_application ? g_application->resource_manager() : nullptr;
    const u64 name = stack_of(state).read_id_string64(1);
    // can_get is asked before get, so a name that is not loaded ends here as null and get is not
    // reached.
    if (!resources || !resources->can_get(LevelResource::RESOURCE_TYPE, name))
        return nullptr;
    return resources->get(LevelResource::RESOURCE_TYPE, name);
}

// The engine index of the placed unit at argument index, when the resource places that many units.
bool unit_index_argument(lua_State *state, i32 index, const void *resource, u32 &out_index)
{
    // With an offset of 1, script index 1 becomes 0, while script index 0 becomes -1 and is read
    // as 0xffffffff. No u32 count exceeds that value, so the one comparison below refuses both
    // ends of the range.
    out_index = node_index_or_none(state, index);
    return out_index < LevelResource::num_units(resource);
}

void fill_level_data(const void *resource, PropertyBlob &blob)
{
    read_script_data_block(LevelResource::data(resource), &blob);
}

// The unit resource's defaults with the placed unit's own values over them. A unit resource that is not loaded
// has no defaults to give; the level's values are still read.
void fill_unit_data(const void *resource, u32 index, PropertyBlob &blob)
{
    ResourceManager *resources = g_application ? g_application->resource_manager() : nullptr;
    const u64 unit = LevelResource::unit_table(resource)[index].resource;
    if (resources && resources->can_get(UnitResource::RESOURCE_TYPE, unit))
        if (const auto *defaults = static_cast<const UnitResource *>(resources->get(UnitResource::RESOURCE_TYPE, unit)))
            blob.assign(defaults->script_data);
    // Read after the defaults so that a key present in both keeps the placed unit's value. A null
    // block means the unit has no values of its own and the defaults stand.
    if (const u8 *own = LevelResource::unit_data(resource, index))
        read_script_data_block(own, &blob);
}

int object_set_names(lua_State *state)
{
    const void *resource = resource_argument(state);
    if (!resource)
        return 0;
    const u32 count = LevelResource::num_object_sets(resource);
    // A resource without object sets gives an empty table, which a script can tell from the
    // missing result of an unloaded level.
    lua_createtable(state, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        lua_pushstring(state, LevelResource::object_set_name(resource, i));
        // Storing pops the name, which leaves the table on top for the next turn. Set 0 lands at
        // key 1, as Lua arrays expect.
        lua_rawseti(state, -2, i32(i + 1));
    }
    return 1;
}

// Tests each placed unit for membership of the set named by argument 2. A name that matches no
// unit gives an empty table.
int unit_indices_in_object_set(lua_State *state)
{
    const void *resource = resource_argument(state);
    if (!resource)
        return 0;
    const u32 set = stack_of(state).read_id_string32(2);
    const u32 count = LevelResource::num_units(resource);
    lua_createtable(state, 0, 0);
    i32 n = 0;
    for (u32 i = 0; i < count; ++i)
        if (LevelResource::unit_in_object_set(resource, i, set)) {
            // The values follow the script index offset, but the keys count from 1 whatever the
            // offset is. With an offset of 1, matches at engine units 0 and 3 give {1, 4}.
            lua_pushinteger(state, i32(i) + script_index_offset());
            lua_rawseti(state, -2, ++n);
        }
    return 1;
}

// Compares the 64-bit resource id of each placement, so a unit placed several times appears once
// per placement, in ascending order.
int unit_indices(lua_State *state)
{
    const void *resource = resource_argument(state);
    if (!resource)
        return 0;
    const u64 name = stack_of(state).read_id_string64(2);
    const u32 count = LevelResource::num_units(resource);
    const LevelUnitRecord *units = LevelResource::unit_table(resource);
    lua_createtable(state, 0, 0);
    i32 n = 0;
    for (u32 i = 0; i < count; ++i)
        if (units[i].resource == name) {
            // The same offset is subtracted again by unit_position, unit_rotation and the unit
            // data getters, so these values can be passed to them unchanged.
            lua_pushinteger(state, i32(i) + script_index_offset());
            lua_rawseti(state, -2, ++n);
        }
    return 1;
}

// Reads the placement stored in the resource, so the answer does not follow a spawned unit that
// has moved since.
int unit_position(lua_State *state)
{
    const void *resource = resource_argument(state);
    u32 i;
    if (!resource || !unit_index_argument(state, 2, resource, i))
        return 0;
    const Vector3 p = LevelResource::unit_table(resource)[i].position;
    stack_of(state).push_vector3(p.x, p.y, p.z);
    return 1;
}

// The rotation goes out as a four-component vector temporary, in x, y, z, w order.
int unit_rotation(lua_State *state)
{
    const void *resource = resource_argument(state);
    u32 i;
    if (!resource || !unit_index_argument(state, 2, resource, i))
        return 0;
    const Quaternion q = LevelResource::unit_table(resource)[i].rotation;
    stack_of(state).push_vector4(q.x, q.y, q.z, q.w);
    return 1;
}

int create_navigation_mesh(lua_State *state)
{
    // An unloaded level gives no value at all, a loaded one an explicit nil.
    if (!resource_argument(state))
        return 0;
    lua_pushnil(state);
    return 1;
}

int destroy_navigation_mesh(lua_State *)
{
    return 0;
}

// A new DynamicData object holding an empty blob, pushed; the caller fills it in place.
PropertyBlob &push_dynamic_data(lua_State *state)
{
    // The blob is built on the allocator that also holds its own memory, so dynamic_data_gc can
    // free it through blob->allocator() without reading the global.
    PropertyBlob *blob = g_script_allocator->make_new<PropertyBlob>(*g_script_allocator);
    // From here on the userdata owns the blob. It stays on the stack while the caller fills the
    // blob, so a collection in between cannot free it.
    push_cached_userdata(state, blob, DATA);
    return *blob;
}

int data(lua_State *state)
{
    const void *resource = resource_argument(state);
    if (!resource)
        return 0;
    fill_level_data(resource, push_dynamic_data(state));
    return 1;
}

int unit_data(lua_State *state)
{
    const void *resource = resource_argument(state);
    u32 i;
    if (!resource || !unit_index_argument(state, 2, resource, i))
        return 0;
    fill_unit_data(resource, i, push_dynamic_data(state));
    return 1;
}

int get_data(lua_State *state)
{
    const void *resource = resource_argument(state);
    if (!resource)
        return 0;
    // Declared before blob so that it is destroyed after it; the blob's memory comes from here.
    TempAllocator scratch;
    PropertyBlob blob(scratch);
    fill_level_data(resource, blob);
    // The keys start after argument 1. The results are on the Lua stack before blob is destroyed,
    // and the returned count is theirs.
    return script_get_data(blob, LuaStack{state, 1, 0});
}

int get_unit_data(lua_State *state)
{
    const void *resource = resource_argument(state);
    u32 i;
    if (!resource || !unit_index_argument(state, 2, resource, i))
        return 0;
    TempAllocator scratch;
    PropertyBlob blob(scratch);
    fill_unit_data(resource, i, blob);
    // Two arguments come before the keys here, the level name and the unit index, hence the 2.
    return script_get_data(blob, LuaStack{state, 2, 0});
}

// The blob of the DynamicData object at argument 1; null for any other value and for one already collected.
PropertyBlob *dynamic_data_argument(lua_State *state)
{
    // The userdata holds just a pointer to the blob, so the size asked for is that of a pointer
    // and the pointer is copied out of the block.
    void *block = module_userdata(state, 1, DATA, sizeof(void *));
    PropertyBlob *blob = nullptr;
    if (block)
        std::memcpy(&blob, block, sizeof blob);
    return blob;
}

// Argument 1 is the object itself, so dd:get("a", "b") reads its key path from argument 2 on.
int dynamic_data_get(lua_State *state)
{
    const PropertyBlob *blob = dynamic_data_argument(state);
    return blob ? script_get_data(*blob, LuaStack{state, 1, 0}) : 0;
}

// The payload is cleared first, so a script that resurrects the value in a finaliser of its own reaches nothing.
int dynamic_data_gc(lua_State *state)
{
    void *block = module_userdata(state, 1, DATA, sizeof(void *));
    PropertyBlob *blob = dynamic_data_argument(state);
    if (!blob)
        return 0;
    std::memset(block, 0, sizeof(void *));
    blob->allocator().make_delete(blob);
    return 0;
}

} // namespace level_resource_module

// Both references are kept in globals, so a later call redirects the functions of an earlier Lua
// state too. Blobs already made still go back to the allocator they carry. The script allocator
// must outlive the Lua state, because closing the state runs the remaining __gc finalisers.
void register_level_resource_module(lua_State *state, ApplicationHost &application, Allocator &script_allocator)
{
    namespace lrm = level_resource_module;
    lrm::g_application = &application;
    lrm::g_script_allocator = &script_allocator;
    static const ScriptFunctionEntry functions[] = {{"object_set_names", lrm::object_set_names},
                                                    {"unit_indices_in_object_set", lrm::unit_indices_in_object_set},
                                                    {"unit_indices", lrm::unit_indices},
                                                    {"unit_position", lrm::unit_position},
                                                    {"unit_rotation", lrm::unit_rotation},
                                                    {"create_navigation_mesh", lrm::create_navigation_mesh},
                                                    {"destroy_navigation_mesh", lrm::destroy_navigation_mesh},
                                                    {"data", lrm::data},
                                                    {"unit_data", lrm::unit_data}};
    register_script_functions(state, lrm::M, functions);
    register_script_plain_function(state, lrm::M, "get_data", lrm::get_data);
    register_script_plain_function(state, lrm::M, "get_unit_data", lrm::get_unit_data);
    register_script_function(state, lrm::DATA, "get", lrm::dynamic_data_get);
    register_script_function(state, lrm::DATA, "__gc", lrm::dynamic_data_gc);
}

} // namespace ironfern
