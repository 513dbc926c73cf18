/*
 * Gives Lua scripts the application's console: opening, closing and updating it, reading typed
 * lines, and printing. The console functions fetch the CommandWindow table on each call and do
 * nothing when it is null. print goes around that table and writes to standard output itself,
 * choosing a text form by each argument's kind.
 */
#include "script_api/command_window_module.h"

#include "foundation/id_string.h"
#include "plugin/window_c_api.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cstdio>
#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace command_window_module {

const char M[] = "CommandWindow";
// What the console's read_line is given: its own line buffer's worth.
const u32 LINE_BYTES = 256;

int open(lua_State *state)
{
    const char *title = lua_tostring(state, 1);
    if (const CommandWindowCApi *api = command_window_c_api())
        api->open(title ? title : "");
    return 0;
}

int close(lua_State *)
{
    if (const CommandWindowCApi *api = command_window_c_api())
        api->close();
    return 0;
}

int update(lua_State *)
{
    if (const CommandWindowCApi *api = command_window_c_api())
        api->update();
    return 0;
}

int read_line(lua_State *state)
{
    const CommandWindowCApi *api = command_window_c_api();
    char line[LINE_BYTES];
    const u32 length = api ? api->read_line(line, LINE_BYTES) : 0;
    // Zero stands for no console as well as for nothing read; the script receives no value in
    // either case.
    if (length == 0)
        return 0;
    // The clamp keeps the copy inside the buffer: a reported length of 300 pushes 256 bytes.
    // Passing the length means no terminator is needed.
    lua_pushlstring(state, line, length < LINE_BYTES ? length : LINE_BYTES);
    return 1;
}

// The id of an IdString64 or IdString32 temporary at index; false for every other value.
bool id_text(lua_State *state, i32 index, char *out, u32 size)
{
    if (lua_type(state, index) != LUA_TLIGHTUSERDATA)
        return false;
    const void *value = lua_touserdata(state, index);
    if (!is_tagged_script_pointer(value))
        return false;
    u32 tag;
    std::memcpy(&tag, value, 4);
    if (tag == ID_STRING64_TAG) {
        u64 id;
        // The 64-bit id starts 8 bytes in, while the 32-bit one follows the tag directly at byte
        // 4.
        std::memcpy(&id, static_cast<const u8 *>(value) + 8, 8);
        std::snprintf(out, size, "%s", format_id64(IdString64::from_id(id)));
        return true;
    }
    if (tag == ID_STRING32_TAG) {
        u32 id;
        std::memcpy(&id, static_cast<const u8 *>(value) + 4, 4);
        std::snprintf(out, size, "%s", format_id32(IdString32::from_id(id)));
        return true;
    }
    return false;
}

// Ids as their names or #ID[...] texts, strings and numbers as themselves, anything else as Lua's tostring gives it.
int print(lua_State *state)
{
    const i32 count = lua_gettop(state);
    for (i32 i = 1; i <= count; ++i) {
        const char *separator = i > 1 ? "\t" : "";
        char id[280];
        // Ids are light userdata, which tostring would show as an address, so they are tried
        // first.
        if (id_text(state, i, id, sizeof id)) {
            std::fprintf(stdout, "%s%s", separator, id);
            continue;
        }
        const int type = lua_type(state, i);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            lua_pushvalue(state, i); // converts a copy: the argument itself stays a number
            size_t length = 0;
            const char *text = lua_tolstring(state, -1, &length);
            std::fprintf(stdout, "%s", separator);
            // Written by length, so zero bytes inside a string do not cut it short.
            std::fwrite(text, 1, length, stdout);
            lua_pop(state, 1);
            continue;
        }
        // Looked up for each argument, so a script's replacement of the global tostring takes
        // effect, as does a __tostring metamethod.
        lua_getglobal(state, "tostring");
        lua_pushvalue(state, i);
        lua_call(state, 1, 1);
        const char *text = lua_tostring(state, -1);
        std::fprintf(stdout, "%s%s", separator, text ? text : "");
        lua_pop(state, 1);
    }
    std::fputc('\n', stdout);
    // Flushed so the line shows at once even when standard output is buffered.
    std::fflush(stdout);
    return 0;
}

} // namespace command_window_module

void register_command_window_module(lua_State *state)
{
    namespace cw = command_window_module;
    static const ScriptFunctionEntry functions[] = {{"open", cw::open},
                                                    {"close", cw::close},
                                                    {"update", cw::update},
                                                    {"read_line", cw::read_line},
                                                    {"print", cw::print}};
    register_script_functions(state, cw::M, functions);
}

} // namespace ironfern
