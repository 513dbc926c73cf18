// The IdString64, IdString64Box, IdString32 and IdString32Box script modules: hashing names into id temporaries
// (which go stale at the next top-level call), comparing, printing and parsing them, and boxes (4- or 8-byte full
// userdata owned by the Lua collector) that keep an id across frames. Id arguments are read by LuaStack's id readers:
// a string is hashed, a temporary gives its id, anything else reads as id 0 and never through a bad address.
// Main thread only. store and unbox raise a Lua error when their first argument is not a box of their module;
// from_hex answers nil for a text without hexadecimal digits; nothing else raises.
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace ironfern {

template <class T> class Array;

// Registers, in this order, IdString64, IdString64Box, IdString32 and IdString32Box.
void register_id_string_modules(lua_State *state);

// The debug texts that to_string and the global tostring print: [IdString64 "<name>" 0x<16 hex digits>] and
// [IdString32 "<name>" 0x<8 hex digits>], the name being "#ID[<hex digits>]" when its text is not stored.
void append_id_string64_debug_text(Array<char> &out, u64 id);
void append_id_string32_debug_text(Array<char> &out, u32 id);

} // namespace ironfern
