// The helpers every registrar uses to build script modules. A module is a table M with M.__index = M and
// M._name = its name, kept in the registry under its name and as a field of the namespace table, which is stored in
// the two globals "ironfern" and "vek" (modules are never globals of their own). M doubles as the metatable of its
// type's full userdata, so "__gc", "__index", "__add" ... registered as functions are the userdata's metamethods;
// metamethods of the module table itself (such as "__call") go to a separate metatable via
// register_script_metamethod. Sub-tables (enumerations) are built like modules inside their module.
//
// Every helper stores with raw sets, replaces an earlier value of the same name silently and leaves the stack as it
// found it, except ensure_script_module / ensure_script_subtable (leave the table on top) and expose_in_namespace
// (leaves the exposed value where it was). Names are C strings that live as long as the program. Main thread only,
// during start-up or plug-in (re)loading. Nothing fails except Lua memory errors, which Lua raises.
//
//     register_script_function(L, "World", "spawn_unit", world_spawn_unit);
//     register_script_enum_in_table(L, "Actor", "Filter", "STATIC", 1);
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace ironfern {

using ScriptFunction = int (*)(lua_State *state);

// The names of the namespace globals.
inline constexpr const char *SCRIPT_NAMESPACE = "ironfern";
inline constexpr const char *SCRIPT_NAMESPACE_ALIAS = "vek";

// Pushes registry[module], creating the module (and exposing it in the namespace) when absent.
void ensure_script_module(lua_State *state, const char *module);
// On the table at the top: pushes table[name], creating a sub-table with its own __index and _name when absent.
void ensure_script_subtable(lua_State *state, const char *name);
// namespace[name] = the value at the top, creating the namespace table in both globals when "ironfern" is nil.
void expose_in_namespace(lua_State *state, const char *name);

// M[name] = a closure of function; a non-null pointer becomes its single upvalue, as light userdata.
void register_script_function(lua_State *state, const char *module, const char *name, ScriptFunction function,
                              void *upvalue = nullptr);
void register_script_plain_function(lua_State *state, const char *module, const char *name, ScriptFunction function);
// A module's function table, registered in its order with register_script_function (no upvalues).
struct ScriptFunctionEntry {
    const char *name;
    ScriptFunction function;
};
void register_script_functions(lua_State *state, const char *module, const ScriptFunctionEntry *entries, u32 count);
template <u32 N>
void register_script_functions(lua_State *state, const char *module, const ScriptFunctionEntry (&entries)[N])
{
    register_script_functions(state, module, entries, N);
}
// The module table's own metatable (created and attached when missing)[name] = closure of function.
void register_script_metamethod(lua_State *state, const char *module, const char *name, ScriptFunction function);
// M[name] raises exactly message when called.
void register_script_removed_function(lua_State *state, const char *module, const char *name, const char *message);
// M[name] logs message as a warning (category "Lua") at every call, then runs function with the same arguments and
// returns its results.
void register_script_deprecated_function(lua_State *state, const char *module, const char *name,
                                         ScriptFunction function, const char *message);
void register_script_bool(lua_State *state, const char *module, const char *name, bool value);
void register_script_enum(lua_State *state, const char *module, const char *name, f64 value);
void register_script_enum_in_table(lua_State *state, const char *module, const char *table, const char *name,
                                   f64 value);
void register_script_string(lua_State *state, const char *module, const char *name, const char *value);
// M[new_name] = M[existing_name].
void register_script_alias(lua_State *state, const char *module, const char *new_name, const char *existing_name);
// namespace[name] = closure: a function at namespace level ("Rotation2D", "Color"); what
// LuaEnvironment::register_global_function does.
void register_script_namespace_function(lua_State *state, const char *name, ScriptFunction function);
// The Lua global name = closure (the engine's "tostring").
void register_script_global_function(lua_State *state, const char *name, ScriptFunction function);

struct ConsoleSubcommand {
    const char *name;
    const char *text;
};

// Console[command] = closure of function; ConsoleHelp[command] = {desc = description, sub = {name = text ...},
// subindex = {name, ...}} in the order given. subcommands ends with an entry whose name is null (null: none).
void register_console_command(lua_State *state, const char *command, ScriptFunction function, const char *description,
                              const ConsoleSubcommand *subcommands);

// Empties registry[module] when it is a table (its __index and _name too); it stays in the registry and namespace.
void clear_script_module(lua_State *state, const char *module);
// registry[module][name] = nil when registry[module] is a table.
void remove_script_function(lua_State *state, const char *module, const char *name);
// The one metatable of all light userdata = registry[name].
void set_light_userdata_metatable(lua_State *state, const char *name);

} // namespace ironfern
