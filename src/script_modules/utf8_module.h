// The Utf8 script module: location, valid, upper and lower over the bytes of UTF-8 text in Lua strings (read as C
// strings, so a text ends at its first zero byte; positions are 1-based byte indices). Case conversion uses the
// Unicode 6.1 tables of utf8_case_table.h. Malformed text never raises: valid says false, and upper/lower copy every
// byte that does not start a complete sequence unchanged. Main thread only, like the Lua state.
#pragma once

struct lua_State;

namespace ironfern {

void register_utf8_module(lua_State *state);

} // namespace ironfern
