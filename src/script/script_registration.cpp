/*
 * Builds the Lua tables through which scripts reach native functions and constants, with the Lua
 * stack as the working storage. The simple registrars push one value and hand it to set_in_module,
 * which fetches or creates the module through ensure_script_module and stores the value with a raw
 * set. A module is exposed in the namespace only when it is created; later registrations reach the
 * same table through the registry. Pushes and pops must balance in each helper, because the tables
 * are addressed by negative indices that shift with the stack.
 */
#include "script/script_registration.h"

#include "foundation/assert.h"
#include "foundation/log.h"

#include <lua.hpp>

namespace ironfern {

namespace script_registration {

int removed_call_error(lua_State *state)
{
    // Upvalue 1 is the message. lua_error throws it as it stands, without the source position
    // luaL_error would put in front, and does not return.
    lua_pushvalue(state, lua_upvalueindex(1));
    return lua_error(state);
}

int deprecated_call_wrapper(lua_State *state)
{
    log_warning("Lua", lua_tostring(state, lua_upvalueindex(1)));
    ScriptFunction function = lua_tocfunction(state, lua_upvalueindex(2));
    // This is a plain C call, not lua_call: function runs in the wrapper's own frame, so its
    // arguments keep their indices and its result count is passed on. Its upvalue indices would
    // name the wrapper's upvalues, so it must not rely on any of its own.
    return function(state);
}

// A stack index as it reads after one more push; pseudo-indices (globals, registry) do not move.
int index_after_push(int index)
{
    // With a table at -2 and its value at -1, pushing the name moves the table to -3.
    // LUA_GLOBALSINDEX lies below LUA_REGISTRYINDEX, so it comes back unchanged, as do positive
    // indices.
    return index < 0 && index > LUA_REGISTRYINDEX ? index - 1 : index;
}

// t[name] = the value at the top (popped), t at index table, without metamethods.
void raw_set_field(lua_State *state, int table, const char *name)
{
    lua_pushstring(state, name);
    // lua_rawset expects the key beneath the value, so the name is slipped under it.
    lua_insert(state, -2);
    lua_rawset(state, index_after_push(table));
}

// Pushes t[name], or nil when it is absent, ignoring any metatable that register_script_metamethod
// attached.
void raw_get_field(lua_State *state, int table, const char *name)
{
    lua_pushstring(state, name);
    lua_rawget(state, index_after_push(table));
}

// Sets __index to the table itself and _name to name on the table at the top.
void make_module_table(lua_State *state, const char *name)
{
    lua_pushvalue(state, -1);
    raw_set_field(state, -2, "__index");
    lua_pushstring(state, name);
    raw_set_field(state, -2, "_name");
}

// M[name] = the value at the top (popped).
void set_in_module(lua_State *state, const char *module, const char *name)
{
    ensure_script_module(state, module);
    // The value was pushed before the module, so the module moves beneath it and sits at -2 for
    // the set.
    lua_insert(state, -2);
    raw_set_field(state, -2, name);
    lua_pop(state, 1);
}

} // namespace script_registration

void ensure_script_module(lua_State *state, const char *module)
{
    lua_getfield(state, LUA_REGISTRYINDEX, module);
    if (lua_istable(state, -1))
        return;
    IRONFERN_ASSERT(lua_isnil(state, -1), "Lua", "a script module's name is taken by another registry value");
    lua_pop(state, 1);
    lua_newtable(state);
    script_registration::make_module_table(state, module);
    // lua_setfield pops this copy; the original stays on top for expose_in_namespace to read and
    // for the caller to use.
    lua_pushvalue(state, -1);
    lua_setfield(state, LUA_REGISTRYINDEX, module);
    expose_in_namespace(state, module);
}

void ensure_script_subtable(lua_State *state, const char *name)
{
    script_registration::raw_get_field(state, -1, name);
    if (lua_istable(state, -1))
        return;
    // A non-table value under this name is dropped here and overwritten below.
    lua_pop(state, 1);
    lua_newtable(state);
    script_registration::make_module_table(state, name);
    lua_pushvalue(state, -1);
    script_registration::raw_set_field(state, -3, name);
}

void expose_in_namespace(lua_State *state, const char *name)
{
    script_registration::raw_get_field(state, LUA_GLOBALSINDEX, SCRIPT_NAMESPACE);
    if (lua_isnil(state, -1)) {
        lua_pop(state, 1);
        lua_newtable(state);
        lua_pushvalue(state, -1);
        script_registration::raw_set_field(state, LUA_GLOBALSINDEX, SCRIPT_NAMESPACE);
        // Both globals receive the same table, so a name exposed later shows up under either.
        lua_pushvalue(state, -1);
        script_registration::raw_set_field(state, LUA_GLOBALSINDEX, SCRIPT_NAMESPACE_ALIAS);
    } else if (!lua_istable(state, -1)) {
        // A script replaced the namespace global; writing into a non-table would corrupt the Lua state.
        lua_pop(state, 1);
        log_error("Lua", format_message("Global `%s` is not a table: `%s` is not exposed", SCRIPT_NAMESPACE, name));
        return;
    }
    // The caller's value now lies under the namespace table; storing a copy leaves the original in
    // place.
    lua_pushvalue(state, -2);
    script_registration::raw_set_field(state, -2, name);
    lua_pop(state, 1);
}

void register_script_function(lua_State *state, const char *module, const char *name, ScriptFunction function,
                              void *upvalue)
{
    if (upvalue) {
        lua_pushlightuserdata(state, upvalue);
        lua_pushcclosure(state, function, 1);
    } else {
        lua_pushcclosure(state, function, 0);
    }
    script_registration::set_in_module(state, module, name);
}

void register_script_functions(lua_State *state, const char *module, const ScriptFunctionEntry *entries, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        register_script_function(state, module, entries[i].name, entries[i].function);
}

void register_script_plain_function(lua_State *state, const char *module, const char *name, ScriptFunction function)
{
    lua_pushcclosure(state, function, 0);
    script_registration::set_in_module(state, module, name);
}

void register_script_metamethod(lua_State *state, const char *module, const char *name, ScriptFunction function)
{
    ensure_script_module(state, module);
    // lua_getmetatable pushes nothing when there is no metatable, so either way the metatable ends
    // up on top with the module beneath it.
    if (!lua_getmetatable(state, -1)) {
        lua_newtable(state);
        lua_pushvalue(state, -1);
        lua_setmetatable(state, -3);
    }
    lua_pushcclosure(state, function, 0);
    script_registration::raw_set_field(state, -2, name);
    lua_pop(state, 2);
}

void register_script_removed_function(lua_State *state, const char *module, const char *name, const char *message)
{
    lua_pushstring(state, message);
    lua_pushcclosure(state, script_registration::removed_call_error, 1);
    script_registration::set_in_module(state, module, name);
}

void register_script_deprecated_function(lua_State *state, const char *module, const char *name,
                                         ScriptFunction function, const char *message)
{
    lua_pushstring(state, message);
    lua_pushcfunction(state, function);
    // Pops both values: the message becomes upvalue 1 and the function upvalue 2, the order
    // deprecated_call_wrapper reads them in.
    lua_pushcclosure(state, script_registration::deprecated_call_wrapper, 2);
    script_registration::set_in_module(state, module, name);
}

void register_script_bool(lua_State *state, const char *module, const char *name, bool value)
{
    lua_pushboolean(state, value);
    script_registration::set_in_module(state, module, name);
}

void register_script_enum(lua_State *state, const char *module, const char *name, f64 value)
{
    lua_pushnumber(state, value);
    script_registration::set_in_module(state, module, name);
}

void register_script_enum_in_table(lua_State *state, const char *module, const char *table, const char *name, f64 value)
{
    ensure_script_module(state, module);
    ensure_script_subtable(state, table);
    lua_pushnumber(state, value);
    script_registration::raw_set_field(state, -2, name);
    lua_pop(state, 2);
}

void register_script_string(lua_State *state, const char *module, const char *name, const char *value)
{
    lua_pushstring(state, value);
    script_registration::set_in_module(state, module, name);
}

void register_script_alias(lua_State *state, const char *module, const char *new_name, const char *existing_name)
{
    ensure_script_module(state, module);
    // The value is copied now: existing_name must already be registered, or new_name is set to
    // nil, and replacing existing_name later does not change the alias.
    script_registration::raw_get_field(state, -1, existing_name);
    script_registration::raw_set_field(state, -2, new_name);
    lua_pop(state, 1);
}

void register_script_namespace_function(lua_State *state, const char *name, ScriptFunction function)
{
    lua_pushcclosure(state, function, 0);
    expose_in_namespace(state, name);
    // expose_in_namespace leaves the closure on the stack, even when it refuses to store it.
    lua_pop(state, 1);
}

void register_script_global_function(lua_State *state, const char *name, ScriptFunction function)
{
    lua_pushcclosure(state, function, 0);
    script_registration::raw_set_field(state, LUA_GLOBALSINDEX, name);
}

void register_console_command(lua_State *state, const char *command, ScriptFunction function, const char *description,
                              const ConsoleSubcommand *subcommands)
{
    register_script_plain_function(state, "Console", command, function);

    ensure_script_module(state, "ConsoleHelp");
    lua_newtable(state);
    lua_pushstring(state, description);
    script_registration::raw_set_field(state, -2, "desc");
    lua_newtable(state); // sub
    lua_newtable(state); // subindex
    // Table sub has no dependable order, so subindex keeps it: entries a, b give subindex[1] = "a"
    // and subindex[2] = "b".
    int position = 1;
    for (const ConsoleSubcommand *sub = subcommands; sub && sub->name; ++sub, ++position) {
        lua_pushstring(state, sub->text);
        script_registration::raw_set_field(state, -3, sub->name);
        lua_pushstring(state, sub->name);
        lua_rawseti(state, -2, position);
    }
    // The stack holds ConsoleHelp, the entry, sub and subindex. Each set pops the top, so the
    // entry is at -3 for subindex and at -2 for sub.
    script_registration::raw_set_field(state, -3, "subindex");
    script_registration::raw_set_field(state, -2, "sub");
    script_registration::raw_set_field(state, -2, command);
    lua_pop(state, 1);
}

void clear_script_module(lua_State *state, const char *module)
{
    lua_getfield(state, LUA_REGISTRYINDEX, module);
    if (lua_istable(state, -1)) {
        // Assigning nil to the current key during a traversal is allowed; the traversal restarts from nil to stay
        // independent of that rule's fine print.
        for (;;) {
            lua_pushnil(state);
            // At the end lua_next pops the key and pushes nothing, leaving just the module for the
            // final pop.
            if (!lua_next(state, -2))
                break;
            lua_pop(state, 1);
            lua_pushnil(state);
            lua_rawset(state, -3);
        }
    }
    lua_pop(state, 1);
}

void remove_script_function(lua_State *state, const char *module, const char *name)
{
    // Read without ensure_script_module, so removing from an absent module does not create it.
    lua_getfield(state, LUA_REGISTRYINDEX, module);
    if (lua_istable(state, -1)) {
        lua_pushnil(state);
        script_registration::raw_set_field(state, -2, name);
    }
    lua_pop(state, 1);
}

void set_light_userdata_metatable(lua_State *state, const char *name)
{
    // Lua keeps one metatable for the whole light userdata type, so any pointer serves, null
    // included. If registry[name] is absent, nil is set and the type loses its metatable.
    lua_pushlightuserdata(state, nullptr);
    lua_getfield(state, LUA_REGISTRYINDEX, name);
    lua_setmetatable(state, -2);
    lua_pop(state, 1);
}

} // namespace ironfern
