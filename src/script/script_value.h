// How engine values look to scripts. Units and entities travel as light userdata holding handle x 4 + 1 (unit) or
// + 3 (entity); engine objects as light userdata pointing at their first 32-bit word, the type's tag; math and id
// values as temporaries (temp_value_ring.h) whose tag goes to tag + 1 when they go stale. Also the type codes that
// flow variables, plug-ins and scripts share, the type names used in messages, the cached full userdata of engine
// objects and the script index offset. Main thread only (the Lua state and the offset are not shared).
// Nothing here allocates except Lua itself; names returned point at constant text or at registry keys.
#pragma once

#include "foundation/types.h"
#include "scene/unit_handle.h"

#include <cstdint>

struct lua_State;

namespace ironfern {

// Tags of temporaries (stale form = tag + 1) and of engine objects that scripts hold.
inline constexpr u32 VECTOR2_TAG = 0x7796C581;
inline constexpr u32 VECTOR3_TAG = 0x02B4DAB5;
inline constexpr u32 VECTOR4_TAG = 0x58235806; // quaternions share it
inline constexpr u32 MATRIX4X4_TAG = 0x7FD2E074;
inline constexpr u32 ID_STRING32_TAG = 0x2203C134;
inline constexpr u32 ID_STRING64_TAG = 0x6F6F4D64;
inline constexpr u32 STALE_TAG_OFFSET = 1;

inline constexpr u32 MESH_OBJECT_TAG = 0x167E7974;
inline constexpr u32 ACTOR_TAG = 0x1CC84619;
inline constexpr u32 VEHICLE_TAG = 0x1CC8461A; // Actor's plus one, not a stale form
inline constexpr u32 COMPONENT_TAG = 0x21A4CB82;
inline constexpr u32 CLOTH_TAG = 0x3768B277;
inline constexpr u32 ANIMATION_CURVES_RESOURCE_TAG = 0x399D3DD3;
inline constexpr u32 LOCALIZER_RESOURCE_TAG = 0x3E85F3AE;
inline constexpr u32 GUI_TAG = 0x45324383;
inline constexpr u32 NAVIGATION_MESH_TAG = 0x4760754E;
inline constexpr u32 LINE_OBJECT_TAG = 0x63053930;
inline constexpr u32 VECTOR_FIELD_TAG = 0x8A933B4E;
inline constexpr u32 VIEWPORT_TAG = 0x8D6F3510;
inline constexpr u32 SHADING_ENVIRONMENT_TAG = 0x8E15F1DB;
inline constexpr u32 CAMERA_TAG = 0x967D35E4;
inline constexpr u32 LIGHT_TAG = 0x9914A0CE;
inline constexpr u32 LEVEL_TAG = 0xA0DB49BA;
inline constexpr u32 MOVER_TAG = 0xC0FE81E1;
inline constexpr u32 MATERIAL_TAG = 0xD92A8333;
inline constexpr u32 JOINT_TAG = 0xE3372509;

// Sizes of temporaries, tag included.
inline constexpr u32 VECTOR2_TEMP_SIZE = 12;
inline constexpr u32 VECTOR3_TEMP_SIZE = 16;
inline constexpr u32 VECTOR4_TEMP_SIZE = 20;
inline constexpr u32 MATRIX4X4_TEMP_SIZE = 68;
inline constexpr u32 ID_STRING32_TEMP_SIZE = 8;
inline constexpr u32 ID_STRING64_TEMP_SIZE = 16; // tag, u32 0, u64 id at byte 8
inline constexpr u32 LARGEST_TEMP_SIZE = MATRIX4X4_TEMP_SIZE;

// The codes of values that cross between the engine, flow variables, plug-ins and scripts. The storage of each
// code is what read_script_value writes and push_script_value reads (lua_stack.h).
enum class ScriptValueType : u32 {
    Nil = 0,
    Unit = 1,   // u32 UnitHandle
    Object = 2, // engine object pointer (also 3 and 11 to 14)
    Object3 = 3,
    Vector3 = 4,    // 3 x f32
    Number = 5,     // f32
    Boolean = 6,    // u32 0 or 1
    String = 7,     // FlowString
    IdString64 = 8, // FlowString record: kind 0 = text, otherwise u64 id at byte 8
    Vector4 = 9,    // 4 x f32, quaternions too
    Integer = 10,   // i32
    Object11 = 11,
    Object12 = 12,
    Object13 = 13,
    Object14 = 14,
    IdString32 = 15, // u32
    Entity = 16,     // u32 entity handle
};

// Light userdata values of handles: the handle times four plus the kind's low bits.
inline void *unit_script_value(UnitHandle handle)
{
    return reinterpret_cast<void *>(uintptr_t(handle) * 4 + 1);
}
inline void *entity_script_value(u32 handle)
{
    return reinterpret_cast<void *>(uintptr_t(handle) * 4 + 3);
}
// The handle of a unit or entity light userdata: the low 32 bits of the value shifted right by 2.
inline u32 script_value_handle(const void *value)
{
    return u32(reinterpret_cast<uintptr_t>(value)) >> 2;
}
inline bool is_unit_script_value(const void *value)
{
    return (reinterpret_cast<uintptr_t>(value) & 3) == 1;
}
inline bool is_entity_script_value(const void *value)
{
    return (reinterpret_cast<uintptr_t>(value) & 3) == 3;
}
// True for a non-null light userdata that points at a tag word (temporary or engine object).
inline bool is_tagged_script_pointer(const void *value)
{
    return value && (reinterpret_cast<uintptr_t>(value) & 3) == 0;
}

// The name of a tag, live or stale ("Vector3", "Stale Vector3", "Camera"), or null for an unknown word.
const char *script_tag_name(u32 tag);

// The name of the value at a stack index for messages: the Lua type name for non-userdata; for a full userdata the
// registry key whose value is its metatable ("unknown full userdata" when none); for a light userdata "nullptr",
// "Unit", "Entity", the tag's name or "unknown light userdata". A registry key stays valid while the registry
// holds it.
const char *lua_type_name(lua_State *state, i32 index);

// Pushes the one full userdata (8 bytes holding the pointer) of an engine object, cached with weak values in the
// table at registry reference 2, and sets its metatable to registry[module_name] on every push. Pushing one object
// twice gives one Lua value (raw equal) for as long as a script keeps it; once the collector has dropped it, the
// next push makes a new userdata holding the same pointer.
void push_cached_userdata(lua_State *state, void *object, const char *module_name);
// Removes object's entry from that cache and clears the pointer in its userdata, so a freed object can be neither
// reached through a value a script still holds nor answered for a new object made at the same address. Owners call
// it as their object is destroyed.
void forget_object_userdata(lua_State *state, void *object);

// The block of the full userdata at index when it is one of module's own: exactly size bytes and the metatable
// registry[module_name]. Null for every other value, so a binding never reads a foreign block as its own.
void *module_userdata(lua_State *state, i32 index, const char *module_name, u32 size);

// The engine object a binding's argument stands for: the pointer held by a cached userdata whose metatable is
// registry[module_name]. Null, with a warning (category "Lua") naming function, for any other value and for the
// userdata of an object that has been destroyed (its pointer cleared): the binding then returns nothing.
void *cached_object_argument(lua_State *state, i32 index, const char *module_name, const char *function);

namespace script_value {
extern i32 g_script_index_offset;
} // namespace script_value

// Added to 0-based engine indices handed to scripts and subtracted from indices scripts pass in. 1 at start.
inline i32 script_index_offset()
{
    return script_value::g_script_index_offset;
}
void set_script_index_offset(i32 offset);

} // namespace ironfern
