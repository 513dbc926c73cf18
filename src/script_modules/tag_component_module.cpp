/*
 * Connects a world's tag store to Lua. A call passes its first argument through store and an
 * entity argument through entity, reads the tag as a 32-bit id, then hands plain C++ values to
 * TagComponentInterface and pushes at most one result. No state is kept between calls; the store
 * pointer is read from argument 1 each time. A failed check leaves through luaL_error, which does
 * not return, so the lines after it use the value without testing it again.
 */
#include "script_modules/tag_component_module.h"

#include "foundation/array.h"
#include "foundation/temp_allocator.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "world/tag_component.h"

#include <lua.hpp>

#include <cstring>

namespace ironfern {
namespace tag_component_module {

// The store at argument 1; anything else is a script error, never a read of a foreign block.
TagComponentInterface *store(lua_State *state, const char *function)
{
    const void *block = module_userdata(state, 1, TAG_COMPONENT_MODULE, sizeof(void *));
    TagComponentInterface *tags = nullptr;
    // The block holds a pointer to the store, not the store itself; copying the bytes avoids
    // reading the block through a cast pointer type.
    if (block)
        std::memcpy(&tags, block, sizeof tags);
    // Catches a foreign argument and also a block whose stored pointer is null.
    if (!tags)
        luaL_error(state, "TagComponent.%s: expected a TagComponent, got %s", function, lua_type_name(state, 1));
    return tags;
}

// Light userdata of any value can arrive here: only an entity's is read as a handle.
Entity entity(lua_State *state, const char *function)
{
    // A value of another Lua type goes into the check as null, so one test covers both mistakes.
    const void *value = lua_type(state, 2) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, 2) : nullptr;
    if (!is_entity_script_value(value))
        luaL_error(state, "TagComponent.%s: expected an Entity, got %s", function, lua_type_name(state, 2));
    return script_value_handle(value);
}

u32 tag(lua_State *state, i32 index)
{
    return LuaStack{state, 0, 0}.read_id_string32(index);
}

int add_tag(lua_State *state)
{
    TagComponentInterface *tags = store(state, "add_tag");
    // Read in its own statement: inside the add_tag call, C++ would not fix whether the entity or
    // the tag is read first.
    const Entity e = entity(state, "add_tag");
    tags->add_tag(e, tag(state, 3));
    return 0;
}

int remove_tag(lua_State *state)
{
    TagComponentInterface *tags = store(state, "remove_tag");
    const Entity e = entity(state, "remove_tag");
    tags->remove_tag(e, tag(state, 3));
    return 0;
}

int remove_all_tags(lua_State *state)
{
    TagComponentInterface *tags = store(state, "remove_all_tags");
    tags->remove_all_tags(entity(state, "remove_all_tags"));
    return 0;
}

int has_tag(lua_State *state)
{
    TagComponentInterface *tags = store(state, "has_tag");
    const Entity e = entity(state, "has_tag");
    lua_pushboolean(state, tags->has_tag(e, tag(state, 3)));
    return 1;
}

int get_entities(lua_State *state)
{
    TagComponentInterface *tags = store(state, "get_entities");
    // No entity in this call, so the tag is argument 2. Arguments are read before the scratch
    // allocator exists, because an error that leaves by longjmp skips destructors.
    const u32 id = tag(state, 2);
    // Nothing below raises a script error, so the scratch memory is always released.
    TempAllocator scratch;
    Array<u32> entities(scratch);
    tags->get_entities(id, entities);
    lua_createtable(state, i32(entities.size()), 0);
    for (u32 i = 0; i < entities.size(); ++i) {
        lua_pushlightuserdata(state, entity_script_value(entities[i]));
        // Lua arrays start at 1, so entities[0] lands in slot 1. The call pops the value, which
        // leaves the table on top for the next round.
        lua_rawseti(state, -2, i32(i + 1));
    }
    return 1;
}

} // namespace tag_component_module

void register_tag_component_module(lua_State *state)
{
    namespace m = tag_component_module;
    register_script_function(state, TAG_COMPONENT_MODULE, "add_tag", m::add_tag);
    register_script_function(state, TAG_COMPONENT_MODULE, "remove_tag", m::remove_tag);
    register_script_function(state, TAG_COMPONENT_MODULE, "remove_all_tags", m::remove_all_tags);
    register_script_function(state, TAG_COMPONENT_MODULE, "has_tag", m::has_tag);
    register_script_function(state, TAG_COMPONENT_MODULE, "get_entities", m::get_entities);
}

} // namespace ironfern
