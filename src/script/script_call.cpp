/*
 * Runs Lua functions under protected calls and reports what they raise. A caller puts a function
 * and its arguments on the stack, and pcall_with_traceback slides the message handler from the
 * registry in below them. The handler collects traceback and locals while the failing frames still
 * exist, because lua_pcall has unwound them by the time it returns. During a call the thread's
 * context slot points at that call's LuaStack, and afterwards the outer call's record is put back.
 * Entry points that drop their results cut the stack back to its starting height at the end.
 */
#include "script/script_call.h"

#include "foundation/array.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_context.h"
#include "script/lua_environment.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace script_call_detail {

// Appends text with every run of tabs, line feeds and spaces made one space and the leading run dropped.
void append_collapsed(Array<char> &buffer, const char *text, size_t length)
{
    // A space is written only when the next visible character arrives, so "\t a \n b" becomes "a
    // b": the leading run is dropped because any is still false.
    bool in_run = false;
    bool any = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            in_run = true;
            continue;
        }
        if (in_run && any)
            buffer.push_back(' ');
        in_run = false;
        any = true;
        buffer.push_back(c);
    }
    // A trailing run still leaves one space, so "a\n" becomes "a ", while text of whitespace alone
    // appends nothing.
    if (in_run && any)
        buffer.push_back(' ');
}

// Expects the value at index 1 and the key on top. An error from the lookup, including one from
// __index, ends in the lua_pcall of protected_get_field.
int index_value(lua_State *state)
{
    lua_gettable(state, 1);
    return 1;
}

// Replaces the value on top with value[name] by ordinary lookup, without letting a value that cannot be indexed
// raise an error outside a protected call. Answers false (and leaves nil) when the lookup failed.
bool protected_get_field(lua_State *state, const char *name)
{
    if (lua_istable(state, -1)) {
        lua_getfield(state, -1, name);
        // Takes the table out from under the field, so the stack is as high as on entry, just as
        // on the protected path.
        lua_remove(state, -2);
        return true;
    }
    lua_pushcfunction(state, &index_value);
    // Gives the order function, value, name. The call consumes all three and leaves one result or
    // one error message.
    lua_insert(state, -2);
    lua_pushstring(state, name);
    if (lua_pcall(state, 2, 1, 0) != 0) {
        lua_pop(state, 1);
        lua_pushnil(state);
        return false;
    }
    return true;
}

// lua_pcall with the message handler at index handler, the running call's record set for its length; the status.
i32 recorded_pcall(LuaStack &result, lua_State *state, i32 handler, i32 nargs, i32 nresults)
{
    // Calls nest when a script enters the engine and the engine calls Lua again, so the outer
    // record is kept here, or null for the outermost call.
    void *outer =
        thread_context_is_set(SCRIPT_CALL_CONTEXT_SLOT) ? thread_context_get(SCRIPT_CALL_CONTEXT_SLOT) : nullptr;
    thread_context_set(SCRIPT_CALL_CONTEXT_SLOT, &result);
    const i32 status = lua_pcall(state, nargs, nresults, handler);
    // lua_pcall returns on errors too, so the outer record comes back either way, and before
    // failed reports anything.
    thread_context_set(SCRIPT_CALL_CONTEXT_SLOT, outer);
    return status;
}

void failed(LuaEnvironment &environment, LuaStack &result, bool quiet)
{
    result.error = 1;
    if (!quiet)
        environment.report_error(result);
}

} // namespace script_call_detail

LuaStack &pcall_with_traceback(LuaEnvironment &environment, LuaStack &result, lua_State *state, bool quiet, i32 nargs,
                               i32 nresults)
{
    lua_rawgeti(state, LUA_REGISTRYINDEX, environment.error_handler_ref());
    // This is the function's own index: with the handler just pushed at 7 and two arguments at 5
    // and 6, 7 - 2 - 1 = 4. The insert puts the handler at 4 and moves the function to 5.
    const i32 handler = lua_gettop(state) - nargs - 1;
    lua_insert(state, handler);
    // Filled before the call because current_script_call hands this record out while the function
    // runs.
    result = LuaStack{state, handler - 1, 0};
    const i32 status = script_call_detail::recorded_pcall(result, state, handler, nargs, nresults);
    // Removing the handler moves the results or the error value down to base + 1. This has to come
    // before failed, which passes that window on.
    lua_remove(state, handler);
    if (status != 0)
        script_call_detail::failed(environment, result, quiet);
    return result;
}

LuaStack &pcall_with_handler_at(LuaEnvironment &environment, LuaStack &result, lua_State *state, i32 handler,
                                bool quiet, i32 nargs, i32 nresults)
{
    // No handler lies on top here: with top 6 and two arguments the function is at 4 and the base
    // is 6 - 2 - 1 = 3.
    result = LuaStack{state, lua_gettop(state) - nargs - 1, 0};
    if (script_call_detail::recorded_pcall(result, state, handler, nargs, nresults) != 0)
        script_call_detail::failed(environment, result, quiet);
    return result;
}

void push_script_error_handler(LuaEnvironment &environment, lua_State *state)
{
    lua_rawgeti(state, LUA_REGISTRYINDEX, environment.error_handler_ref());
}

int script_error_handler(lua_State *state)
{
    // An error table raised again by an outer function keeps the traceback and locals of the place
    // where it first arose.
    if (lua_istable(state, 1))
        return 1;
    lua_createtable(state, 0, 3);
    lua_pushvalue(state, 1);
    lua_setfield(state, -2, "error");
    {
        TempAllocator temp;
        Array<char> text(temp);
        // Level 0 is this handler, so level 1 is the function that was running when the error was
        // raised.
        dump_script_traceback(state, text, 1);
        // Lua copies the bytes, so text can be cleared and reused for the locals. An array without
        // storage is passed as an empty string.
        lua_pushlstring(state, text.data() ? text.data() : "", text.size());
        lua_setfield(state, -2, "traceback");
        text.clear();
        dump_script_locals(state, text, 1);
        lua_pushlstring(state, text.data() ? text.data() : "", text.size());
        lua_setfield(state, -2, "locals");
    }
    return 1;
}

void dump_script_traceback(lua_State *state, Array<char> &buffer, i32 first_level)
{
    lua_Debug ar;
    for (i32 level = first_level; lua_getstack(state, level, &ar) && lua_getinfo(state, "Snl", &ar); ++level) {
        buffer.append_format("  [%d] %s:", level, ar.short_src);
        // C functions have -1 for both the current and the defining line, so no number is printed
        // for them.
        if (ar.currentline > 0)
            buffer.append_format("%d", ar.currentline);
        else if (ar.linedefined > 0)
            buffer.append_format("%d-%d", ar.linedefined, ar.lastlinedefined);
        // namewhat is empty when Lua found no name for the function. Such a frame is told apart by
        // its kind, and a plain Lua function by the place of its definition.
        if (ar.namewhat && *ar.namewhat)
            buffer.append_format(" in function %s", ar.name ? ar.name : "?");
        else if (std::strcmp(ar.what, "C") == 0 || std::strcmp(ar.what, "tail") == 0)
            buffer.append_cstring(" ?");
        else if (std::strcmp(ar.what, "main") == 0)
            buffer.append_cstring(" in main chunk ");
        else
            buffer.append_format(" in function <%s:%d>", ar.short_src, ar.linedefined);
        buffer.push_back('\n');
    }
}

void dump_script_locals(lua_State *state, Array<char> &buffer, i32 first_level)
{
    const i32 top = lua_gettop(state);
    lua_Debug ar;
    for (i32 level = first_level; lua_getstack(state, level, &ar); ++level) {
        lua_getinfo(state, "S", &ar);
        if (std::strcmp(ar.what, "C") == 0)
            continue;
        lua_pushliteral(state, "tostring");
        // The raw read keeps a metamethod on the globals table from raising an error inside the
        // message handler.
        lua_rawget(state, LUA_GLOBALSINDEX);
        const i32 tostring = lua_gettop(state);
        bool printed = false;
        const char *name;
        for (i32 i = 1; (name = lua_getlocal(state, &ar, i)) != nullptr; ++i) {
            // Lua names its internal slots with a leading parenthesis, such as "(*temporary)".
            // lua_getlocal has pushed the value all the same, so it must be popped.
            if (name[0] == '(') {
                lua_pop(state, 1);
                continue;
            }
            lua_pushvalue(state, tostring);
            lua_insert(state, -2);
            // A failing tostring shows its message; one that gives no text shows what it gave instead.
            lua_pcall(state, 1, 1, 0);
            size_t length = 0;
            const char *text = lua_isstring(state, -1) ? lua_tolstring(state, -1, &length) : nullptr;
            if (!text) {
                text = format_message("(tostring gave a %s)", luaL_typename(state, -1));
                length = std::strlen(text);
            }
            // The level prefix waits for the first named local, so a level that has none adds no
            // line.
            buffer.append_cstring(printed ? ", " : "");
            if (!printed)
                buffer.append_format("  [%d] ", level);
            printed = true;
            buffer.append_cstring(name);
            buffer.append_cstring(" = ");
            script_call_detail::append_collapsed(buffer, text, length);
            // The value stays on the stack until now because text may point into it, and Lua could
            // collect a popped string.
            lua_pop(state, 1);
        }
        if (printed)
            buffer.push_back('\n');
        lua_settop(state, tostring - 1);
    }
    lua_settop(state, top);
}

LuaStack call_script_function(LuaEnvironment &environment, const char *name, bool quiet, LuaStack arguments)
{
    environment.temporaries().stale_temp_values();
    return environment.call_global(name, quiet, arguments);
}

LuaStack resolve_script_function(LuaEnvironment &environment, const char *table, const char *function)
{
    lua_State *state = environment.state();
    const i32 top = lua_gettop(state);
    const bool has_table = table && *table;
    if (has_table) {
        lua_pushstring(state, table);
        lua_rawget(state, LUA_GLOBALSINDEX);
        if (lua_isnil(state, -1)) {
            log_error("Lua", format_message("Global table not found: `%s`", table));
            lua_settop(state, top);
            return LuaStack{state, top, 0};
        }
        // The answer can be ignored: a failed lookup leaves nil, which the test below handles like
        // a missing field.
        script_call_detail::protected_get_field(state, function);
    } else {
        lua_pushstring(state, function);
        lua_rawget(state, LUA_GLOBALSINDEX);
    }
    if (lua_isnil(state, -1)) {
        if (has_table)
            log_error("Lua", format_message("Function not found: `%s.%s`", table, function));
        else
            log_error("Lua", format_message("Function not found: `%s`", function));
        lua_settop(state, top);
    }
    return LuaStack{state, top, 0};
}

void call_script_function_with_values(LuaEnvironment &environment, const char *table, const char *function, u32 count,
                                      const ScriptValueType *types, const void *const *values)
{
    LuaStack window = resolve_script_function(environment, table, function);
    lua_State *state = window.state;
    // An empty window means that the lookup failed and has already been logged.
    if (lua_gettop(state) == window.base)
        return;
    for (u32 i = 0; i < count; ++i)
        window.push_script_value(types[i], values[i]);
    LuaStack result;
    pcall_with_traceback(environment, result, state, false, i32(count), 0);
    lua_settop(state, window.base);
}

void call_script_callback(LuaEnvironment &environment, i32 reference, const char *name,
                          const ScriptCallbackContext &context)
{
    if (reference == NO_SCRIPT_OBJECT_REF)
        return;
    lua_State *state = environment.state();
    const i32 top = lua_gettop(state);
    lua_rawgeti(state, LUA_REGISTRYINDEX, reference);
    // The field lookup consumes this copy, and the original stays to become the method's first
    // argument.
    lua_pushvalue(state, -1);
    script_call_detail::protected_get_field(state, name);
    if (lua_isnil(state, -1)) {
        log_error("Lua", format_message("Callback function not found: `%s`", name));
        lua_settop(state, top);
        return;
    }
    // object, method -> method, object
    lua_insert(state, -2);
    i32 nargs = 1;
    if (context.type == UNIT_CALLBACK_CONTEXT) {
        lua_pushlightuserdata(state, unit_script_value(context.unit_handle));
        nargs = 2;
    }
    LuaStack result;
    pcall_with_traceback(environment, result, state, false, nargs, 0);
    // Also drops the error value that a failed call leaves above top.
    lua_settop(state, top);
}

LuaStack *current_script_call()
{
    // The slot can also be set and hold null, since recorded_pcall writes null back after an
    // outermost call. Both cases answer null.
    if (!thread_context_is_set(SCRIPT_CALL_CONTEXT_SLOT))
        return nullptr;
    return static_cast<LuaStack *>(thread_context_get(SCRIPT_CALL_CONTEXT_SLOT));
}

} // namespace ironfern
