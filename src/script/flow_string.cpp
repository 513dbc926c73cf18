/*
 * Copies a Lua string or number into a fixed-size text record, cutting off what does not fit.
 */
#include "script/flow_string.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

void FlowString::set(lua_State *state, i32 index)
{
    kind = 0;
    size_t length = 0;
    // lua_tolstring turns a number into a string in its stack slot, changing the caller's value.
    const char *source = lua_type(state, index) == LUA_TSTRING || lua_type(state, index) == LUA_TNUMBER
                             ? lua_tolstring(state, index, &length)
                             : nullptr;
    if (!source)
        length = 0;
    if (length > FLOW_STRING_CAPACITY - 1)
        length = FLOW_STRING_CAPACITY - 1;
    if (length)
        std::memcpy(text, source, length);
    text[length] = 0;
}

} // namespace ironfern
