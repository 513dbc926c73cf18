// Script data of engine objects: the get_data / set_data / has_data operations that the Application, World, Level,
// Unit, Camera and Viewport modules (and the resource and DynamicData modules, read-only) run on the owner's
// PropertyBlob. A value sits under a path of keys; every key but the last names a nested block. Functions, tables
// and full userdata are kept as Lua registry references: they are released when replaced, removed, or buried
// under a block, and the owner releases what is left (release_script_data_lua_refs) before its blob goes.
// The window's argument 1 is the first key (the binding skips its own owner argument with the window's base).
// Main thread only. Paths through missing keys or plain values read as nothing; the only script error is a
// set_data without a key.
//   int world_set_data(lua_State *L) { return script_set_data(world_of(L)->data(), LuaStack{L, 1, 0}); }
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace ironfern {

class PropertyBlob;
struct LuaStack;

// Record types in the blob (PropertyBlob::NESTED_TABLE marks a block).
enum class ScriptDataType : u32 {
    Boolean = 1,         // u32 0 or 1
    Number = 2,          // f32
    String = 3,          // the characters and a NUL
    Vector2 = 100,       // 2 x f32
    Vector3 = 101,       // 3 x f32
    Vector4 = 102,       // 4 x f32, quaternions too
    Matrix4x4 = 103,     // 16 x f32
    Unit = 104,          // u32 unit handle
    LightUserdata = 105, // the pointer value
    LuaReference = 106,  // ScriptDataReference
    IdString64 = 107,    // u64 id
};

// The value of a LuaReference record. state is the main thread of the Lua state that took the reference, never a
// coroutine, which may be collected before the reference is released.
struct ScriptDataReference {
    lua_State *state;
    i32 reference;
    u32 reserved;
};

// Pushes the value at the window's keys; returns the number of results: 0 when the path fails, else 1 (nil for a
// missing key or a block).
i32 script_get_data(const PropertyBlob &blob, const LuaStack &window);
// Pushes whether the path reaches a record of any kind (a block too); returns 1.
i32 script_has_data(const PropertyBlob &blob, const LuaStack &window);
// Keys are all the window's arguments but the last, the last is the value; nil removes the key, a coroutine is
// ignored. Returns 0. Raises a Lua error when the window holds fewer than two arguments.
i32 script_set_data(PropertyBlob &blob, const LuaStack &window);
// Releases every registry reference in the blob, nested blocks included. The records stay but no longer name a
// reference (they read as nil), so a second call releases nothing twice.
void release_script_data_lua_refs(PropertyBlob &blob);

} // namespace ironfern
