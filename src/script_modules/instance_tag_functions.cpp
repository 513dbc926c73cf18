/*
 * Exposes the tag calls of two component managers to Lua through one set of templates, with thin
 * wrappers that fix the manager type and module name. Each template obtains its manager by module
 * name and then casts it to the concrete type, so a wrapper must pair the two correctly. The
 * listing functions gather pairs in scratch memory, copy them into a Lua table and return that
 * table with a count, which lets a script reuse one table from call to call.
 */
#include "script_modules/instance_tag_functions.h"

#include "entity/data_component.h"
#include "entity/keyed_entity_lists.h"
#include "entity/render_data_component.h"
#include "foundation/array.h"
#include "foundation/temp_allocator.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_modules/component_functions.h"

#include <lua.hpp>

#include <algorithm>

namespace ironfern {
namespace instance_tag_functions {

// Goes through the id reader, so a script may pass a tag either as a name, which is hashed, or as
// an id temporary.
u32 tag_argument(lua_State *state, i32 index)
{
    return LuaStack{state, 0, 0}.read_id_string32(index);
}

// The table given at index, or a new one; left on top.
void push_target_table(lua_State *state, i32 index)
{
    if (lua_type(state, index) == LUA_TTABLE)
        lua_pushvalue(state, index);
    else
        lua_newtable(state);
}

template <class Manager> int add_instance_to_tags(lua_State *state, const char *module)
{
    ComponentManager *manager = component_manager_argument(state, module, "add_instance_to_tags");
    const u32 instance = instance_argument(state, 2);
    const i32 top = lua_gettop(state);
    // Fewer than three arguments means no tags; returning here also keeps top - 2 from wrapping in
    // the unsigned resize below.
    if (!manager || !instance || top < 3)
        return 0;
    TempAllocator scratch;
    Array<u32> tags(scratch);
    // Arguments 1 and 2 are the manager and the instance, so a call with four arguments carries 2
    // tags, taken from indices 3 and 4.
    tags.resize(u32(top - 2));
    for (i32 i = 3; i <= top; ++i)
        tags[u32(i - 3)] = tag_argument(state, i);
    static_cast<Manager *>(manager)->add_instance_to_tags(instance, tags.data(), tags.size());
    return 0;
}

template <class Manager> int instance_ids_with_tag(lua_State *state, const char *module)
{
    ComponentManager *manager = component_manager_argument(state, module, "instance_ids_with_tag");
    if (!manager)
        return 0;
    TempAllocator scratch;
    Array<EntityValuePair> pairs(scratch);
    static_cast<Manager *>(manager)->instances_with_tag(tag_argument(state, 2), pairs);
    push_target_table(state, 3);
    // Pair i fills slots 2i + 1 and 2i + 2: pair 0 goes to 1 and 2, pair 1 to 3 and 4.
    for (u32 i = 0; i < pairs.size(); ++i) {
        lua_pushlightuserdata(state, entity_script_value(pairs[i].entity));
        lua_rawseti(state, -2, i32(2 * i + 1));
        lua_pushnumber(state, i32(pairs[i].value));
        lua_rawseti(state, -2, i32(2 * i + 2));
    }
    // Ends the list in a reused table: after 2 pairs slot 5 becomes nil, so ipairs stops there
    // even if an earlier, longer result left entries behind.
    lua_pushnil(state);
    lua_rawseti(state, -2, i32(2 * pairs.size() + 1));
    // Counts pairs and not slots: 2 pairs fill 4 slots and return 2.
    lua_pushnumber(state, pairs.size());
    return 2;
}

template <class Manager> int instance_ids_with_tag_in_entity(lua_State *state, const char *module)
{
    const char *function = "instance_ids_with_tag_in_entity";
    ComponentManager *manager = component_manager_argument(state, module, function);
    Entity entity;
    if (!manager || !entity_argument(state, 2, module, function, entity))
        return 0;
    TempAllocator scratch;
    Array<EntityValuePair> pairs(scratch);
    static_cast<Manager *>(manager)->instances_with_tag(tag_argument(state, 3), pairs);
    // Sorting puts the pairs of one entity side by side, which the early break below depends on.
    // std::sort is not stable, so the order of ids within the entity is unspecified.
    std::sort(pairs.begin(), pairs.end(),
              [](const EntityValuePair &a, const EntityValuePair &b) { return a.entity < b.entity; });
    push_target_table(state, 4);
    u32 count = 0;
    // Skips smaller entities, takes the equal run and stops at the first greater one: for entity 5
    // among 2, 5, 5, 9 it breaks at 9 with a count of 2.
    for (const EntityValuePair &pair : pairs) {
        if (pair.entity < entity)
            continue;
        if (pair.entity > entity)
            break;
        lua_pushnumber(state, i32(pair.value));
        lua_rawseti(state, -2, i32(++count));
    }
    // Without a match this clears slot 1, so a reused table reads as empty.
    lua_pushnil(state);
    lua_rawseti(state, -2, i32(count + 1));
    lua_pushnumber(state, count);
    return 2;
}

// Lua calls a C function with the state alone, so the wrappers supply the manager type and module
// name.
int data_add(lua_State *state)
{
    return add_instance_to_tags<DataComponent>(state, DATA_COMPONENT_MODULE);
}
int data_with_tag(lua_State *state)
{
    return instance_ids_with_tag<DataComponent>(state, DATA_COMPONENT_MODULE);
}
int data_with_tag_in_entity(lua_State *state)
{
    return instance_ids_with_tag_in_entity<DataComponent>(state, DATA_COMPONENT_MODULE);
}
int render_data_add(lua_State *state)
{
    return add_instance_to_tags<RenderDataComponent>(state, RENDER_DATA_COMPONENT_MODULE);
}
int render_data_with_tag(lua_State *state)
{
    return instance_ids_with_tag<RenderDataComponent>(state, RENDER_DATA_COMPONENT_MODULE);
}
int render_data_with_tag_in_entity(lua_State *state)
{
    return instance_ids_with_tag_in_entity<RenderDataComponent>(state, RENDER_DATA_COMPONENT_MODULE);
}

} // namespace instance_tag_functions

// Both modules offer the same script names; a new tag function needs a template, a wrapper per
// manager and an entry in each table.
void register_data_component_module(lua_State *state)
{
    namespace m = instance_tag_functions;
    static const ScriptFunctionEntry entries[] = {
        {"add_instance_to_tags", m::data_add},
        {"instance_ids_with_tag", m::data_with_tag},
        {"instance_ids_with_tag_in_entity", m::data_with_tag_in_entity},
    };
    register_component_module_functions(state, DATA_COMPONENT_MODULE, entries);
}

void register_render_data_component_module(lua_State *state)
{
    namespace m = instance_tag_functions;
    static const ScriptFunctionEntry entries[] = {
        {"add_instance_to_tags", m::render_data_add},
        {"instance_ids_with_tag", m::render_data_with_tag},
        {"instance_ids_with_tag_in_entity", m::render_data_with_tag_in_entity},
    };
    register_component_module_functions(state, RENDER_DATA_COMPONENT_MODULE, entries);
}

} // namespace ironfern
