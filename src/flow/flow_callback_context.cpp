/*
 * Copies, empties and tears down a flow owner's variable stores, and keeps Lua values alive for
 * its flows in a private table anchored in the Lua registry. The first stored value creates that
 * table; later calls fetch it by its registry reference and leave the stack balanced, apart from
 * the value they take or push. Destroying the context drops the whole table at once, so keys
 * handed out earlier must not be used afterwards.
 */
#include "flow/flow_callback_context.h"

#include "script/lua_environment.h"

#include <lua.hpp>

namespace ironfern {
namespace flow_callback_context_detail {

// The old contents move into the local and go with it on return.
template <class T> void empty_store(FlowScopedVariables<T> &store)
{
    FlowScopedVariables<T> empty(store.allocator());
    store.swap(empty);
}

bool usable_state(lua_State *state) { return state && LuaEnvironment::is_live_state(state); }

} // namespace flow_callback_context_detail

namespace fccd = flow_callback_context_detail;

FlowCallbackContext::FlowCallbackContext(const FlowCallbackContext &source)
    : FlowVariableStores(source.float_variables.allocator()), owner(source.owner), world(source.world),
      level(source.level), lua_state(source.lua_state)
{
    float_variables.assign(source.float_variables);
    bool_variables.assign(source.bool_variables);
    vector3_variables.assign(source.vector3_variables);
    quaternion_variables.assign(source.quaternion_variables);
    string_variables.assign(source.string_variables);
    int_a_variables.assign(source.int_a_variables);
    id64_variables.assign(source.id64_variables);
    int_b_variables.assign(source.int_b_variables);
}

i32 FlowCallbackContext::ref_lua_value()
{
    if (!fccd::usable_state(lua_state))
        return LUA_NOREF;
    lua_State *L = lua_state;
    if (lua_reference == NO_LUA_REFERENCE) {
        lua_newtable(L);
        lua_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, lua_reference);
    // The table now lies above the value; luaL_ref needs the value on top and pops it. A nil is
    // not stored: its key is LUA_REFNIL (-1), which reads back as nil.
    lua_insert(L, -2);
    const i32 key = luaL_ref(L, -2);
    lua_pop(L, 1);
    return key;
}

void FlowCallbackContext::push_lua_value(i32 reference)
{
    // Here nothing is pushed, not even nil, so the caller must not pop.
    if (!fccd::usable_state(lua_state))
        return;
    if (lua_reference == NO_LUA_REFERENCE) {
        lua_pushnil(lua_state);
        return;
    }
    lua_rawgeti(lua_state, LUA_REGISTRYINDEX, lua_reference);
    lua_rawgeti(lua_state, -1, reference);
    lua_remove(lua_state, -2);
}

void FlowCallbackContext::unref_lua_value(i32 reference)
{
    if (!fccd::usable_state(lua_state) || lua_reference == NO_LUA_REFERENCE)
        return;
    lua_rawgeti(lua_state, LUA_REGISTRYINDEX, lua_reference);
    luaL_unref(lua_state, -1, reference);
    lua_pop(lua_state, 1);
}

void FlowCallbackContext::destroy()
{
    // A state that is no longer live is not touched; the reference is merely forgotten.
    if (lua_reference != NO_LUA_REFERENCE && fccd::usable_state(lua_state))
        luaL_unref(lua_state, LUA_REGISTRYINDEX, lua_reference);
    lua_reference = NO_LUA_REFERENCE;
    fccd::empty_store(float_variables);
    fccd::empty_store(bool_variables);
    fccd::empty_store(vector3_variables);
    fccd::empty_store(quaternion_variables);
    fccd::empty_store(string_variables);
    fccd::empty_store(int_a_variables);
    fccd::empty_store(id64_variables);
    fccd::empty_store(int_b_variables);
}

} // namespace ironfern
