// The flow runtime's string value as scripts and flow variables exchange it: a kind word and a 128-byte text. Kind 0
// means the text (at most 127 characters and a terminator) is the value; an IdString64 value with a kind other than
// 0 keeps its u64 id at byte 8 instead. A plain record, copied freely; set() reads the Lua
// state, so main thread only.
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace ironfern {

inline constexpr u32 FLOW_STRING_CAPACITY = 128;
// Byte offset of the id of an IdString64 value inside the record.
inline constexpr u32 FLOW_STRING_ID_OFFSET = 8;

struct FlowString {
    u32 kind;
    char text[FLOW_STRING_CAPACITY];

    // Kind 0 and at most 127 characters of the string at a stack index, always terminated; a value that is not a
    // string (or a number) gives the empty text.
    void set(lua_State *state, i32 index);
};
static_assert(sizeof(FlowString) == 132);

} // namespace ironfern
