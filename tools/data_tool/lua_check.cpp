#include "lua_check.h"

#include <cstdio>
#include <lua.hpp>

namespace ironfern::data_tool {

namespace lua_check_detail {

// A state per file: a few microseconds beside reading the file, and nothing of one file's compilation (interned
// strings, a memory error) reaches the next or lives on until exit.
struct CheckState {
    lua_State *state = luaL_newstate();
    ~CheckState()
    {
        if (state)
            lua_close(state);
    }
};

} // namespace lua_check_detail

bool check_lua_syntax(const std::string &relative, const char *text, size_t size)
{
    lua_check_detail::CheckState check;
    if (!check.state) {
        std::fprintf(stderr, "data_tool: %s: no memory to compile it\n", relative.c_str());
        return false;
    }
    // "@name" makes Lua name the file as it is, without quoting it as a string chunk.
    const std::string chunk_name = "@" + relative;
    const int result = luaL_loadbuffer(check.state, text, size, chunk_name.c_str());
    if (result == 0) {
        lua_pop(check.state, 1);
        return true;
    }
    const char *message = lua_tostring(check.state, -1);
    std::fprintf(stderr, "data_tool: %s\n", message ? message : (relative + ": cannot be compiled").c_str());
    lua_pop(check.state, 1);
    return false;
}

} // namespace ironfern::data_tool
