// Every way the engine enters Lua: protected calls with one shared message handler that turns an error into a table
// {error = the value raised, traceback = text, locals = text}, calls of globals and of table functions by name,
// method callbacks on script objects, and the record of the call running on this thread (context slot 8).
// A failed call returns error set with the error table (or, for memory errors and errors in the handler, Lua's
// plain message) above the result's base, and calls the environment's error callback unless quiet. Missing tables,
// functions and callback methods are logged under "Lua" and nothing is called. Main thread only; calls nest.
//   LuaStack result = call_script_function(environment, "update", false, arguments);
#pragma once

#include "script/lua_stack.h"

struct lua_State;

namespace ironfern {

class Allocator;
class LuaEnvironment;
template <class T> class Array;

// The context of a script callback: {type, pointer}; for the unit context the pointer is the unit concerned and
// unit_handle its handle, which is what the script is given (this library cannot read a unit).
struct ScriptCallbackContext {
    u32 type = 0;
    void *pointer = nullptr;
    u32 unit_handle = 0;
};
inline constexpr u32 UNIT_CALLBACK_CONTEXT = 0x94B65FC5;
// The registry reference of "no script object".
inline constexpr i32 NO_SCRIPT_OBJECT_REF = -2;
// The thread context slot that points at the running protected call's result.
inline constexpr u32 SCRIPT_CALL_CONTEXT_SLOT = 8;

// Calls the function below the nargs arguments on top of state's stack; nresults -1 keeps every result. result
// becomes {state, index below the function, error}; it is what current_script_call answers during the call.
LuaStack &pcall_with_traceback(LuaEnvironment &environment, LuaStack &result, lua_State *state, bool quiet, i32 nargs,
                               i32 nresults);

// pcall_with_traceback for a caller that pushed the message handler itself (push_script_error_handler) at the
// absolute index handler, anywhere below the function: nothing on the stack moves, and the handler stays where it
// is. result becomes {state, index below the function, error}.
LuaStack &pcall_with_handler_at(LuaEnvironment &environment, LuaStack &result, lua_State *state, i32 handler,
                                bool quiet, i32 nargs, i32 nresults);
// Pushes the message handler pcall_with_traceback uses.
void push_script_error_handler(LuaEnvironment &environment, lua_State *state);

// The message handler of pcall_with_traceback (a lua_CFunction): a table passes unchanged, anything else becomes
// the error table.
int script_error_handler(lua_State *state);

// Stales every temporary, then calls the global name (raw lookup) with the values above arguments' base as its
// arguments; an empty window (null state) means no arguments. A missing global fails as a call of nil.
LuaStack call_script_function(LuaEnvironment &environment, const char *name, bool quiet, LuaStack arguments);

// Pushes table[function] (table a global, found raw; the field by ordinary lookup) or the global function when
// table is null or empty. The window's base is just below where the function is: found means one value above it,
// not found (logged) none.
LuaStack resolve_script_function(LuaEnvironment &environment, const char *table, const char *function);

// Calls table.function (or the global function) with count values converted by their type codes; results and the
// error value are dropped, the stack is left as it was.
void call_script_function_with_values(LuaEnvironment &environment, const char *table, const char *function, u32 count,
                                      const ScriptValueType *types, const void *const *values);

// Calls object:name() for the script object at registry reference (NO_SCRIPT_OBJECT_REF: nothing), with the unit as
// second argument for a unit context; results are dropped, the stack is left as it was.
void call_script_callback(LuaEnvironment &environment, i32 reference, const char *name,
                          const ScriptCallbackContext &context);

// The result record of the innermost protected call running on this thread, or null.
LuaStack *current_script_call();

// Append one line per stack level from first_level on: "  [level] source:line description\n".
void dump_script_traceback(lua_State *state, Array<char> &buffer, i32 first_level);
// Append one line per Lua level with named locals: "  [level] name = value, name = value\n"; whitespace runs in a
// value's text become one space.
void dump_script_locals(lua_State *state, Array<char> &buffer, i32 first_level);

} // namespace ironfern
