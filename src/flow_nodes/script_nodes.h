// The node types through which a flow calls the game's Lua code, in the Lua state of the flow's context:
// - LuaFunction: one function per input event, found by name (a global, or a field of a global table) or returned
//   by a chunk of Lua text; it is called as f(inputs, area) with the node's connected inputs in a new table and the
//   address of the node's private area, and the fields of the table it returns set the node's outputs and output
//   events. Resolved functions are cached in the instance data per input event and resolved again when the "lua"
//   resources change, which also retries a function that failed.
// - LuaCallFunction: table.f(a1..a5) or f(a1..a5) with typed arguments, resolved at every trigger; fires 0.
// - LuaChunk: Lua text compiled once per flow instance and run with typed arguments; fires 0.
// - WorldCallback: object:name(unit) on the world's flow callback object; fires 0.
// The security options (flow_globals.h) switch the last three off, and a LuaFunction chunk with them, since its
// text comes from data that mods, downloads and data servers supply; a non-empty list of script tables limits the
// tables LuaFunction takes its functions from. The instance is the current flow callback context while a node's Lua
// runs. Every resource offset, text and data offset a node's static block gives is checked inside the resource and
// the instance data before it is read; a node whose data fails is refused with one "Flow" error (a LuaFunction
// remembers the refusal until the "lua" resources change). Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace script_node_types {
inline constexpr u32 LUA_FUNCTION = 0xa9a0423eu;
inline constexpr u32 LUA_CALL_FUNCTION = 0x1fc974f6u;
inline constexpr u32 LUA_CHUNK = 0x28a05d4fu;
inline constexpr u32 WORLD_CALLBACK = 0x7a3d57acu;
} // namespace script_node_types

// The static blocks' layouts, for the writers of compiled flows.
// LuaFunction: {private area, function cache, function count, function references, input count, input descriptors,
// output count, output descriptors, output event count, output event ids}; its output event lists start at byte 40
// of the block. A function reference is a kind byte (0 global, 1 table and function, 2 chunk) and one
// NUL-terminated text (two for kind 1); an input descriptor {u32 type, u32 data offset or 0xFFFFFFFF, name, zeros
// to a multiple of 4}; an output descriptor {u32 type, u32 data offset, u32 IdString32 of the name}.
inline constexpr u32 LUA_FUNCTION_STATIC_SIZE = 40;
// Per input event in the instance data: {i32 function reference, i32 reserved, u32 "lua" generation}.
inline constexpr u32 LUA_FUNCTION_CACHE_RECORD_SIZE = 12;
inline constexpr i32 LUA_FUNCTION_UNRESOLVED = -2;
inline constexpr i32 LUA_FUNCTION_FAILED = -1;
// Output events with these ids fire unless the function's result sets them false.
inline constexpr u32 LUA_FUNCTION_DEFAULT_EVENT_A = 0x685a9889u;
inline constexpr u32 LUA_FUNCTION_DEFAULT_EVENT_B = 0xadb990d5u;
// LuaCallFunction {table name or 0, function name, 5 x {type, data offset}}; LuaChunk {text, cache data offset
// (i32: -2 not compiled, -1 failed, else the chunk's reference), 5 x {type, data offset}}. Names and texts are
// resource offsets of NUL-terminated texts.
inline constexpr u32 LUA_CALL_STATIC_SIZE = 48;
inline constexpr u32 LUA_CALL_ARGUMENTS = 5;
// WorldCallback: slot 0 the unit; the block a u32 resource offset of the method's name (0: none).
inline constexpr u32 WORLD_CALLBACK_STATIC_SIZE = 4;

// Installs the callbacks of every type above in the node-type table.
void register_script_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_script_nodes();

} // namespace ironfern
