// The serialized form of script data: a 16-byte header {u32 payload size, u32 data type 0, u32 format version 2,
// u32 0} and a payload of one encoded Lua value (tables, booleans, numbers, strings, Vector3 and Matrix4x4 values,
// IdString32 and IdString64 values, as temporaries or boxes), little endian, each value aligned to 4 bytes counted
// from the payload's first byte. Used by Script.serialize, the SaveSystem module and the Steam cloud module.
//
// Writing: values without a code (nil, functions, other userdata, Vector2/Vector4/Quaternion) are skipped, a table
// entry whose key or value has no code is skipped whole. A table that contains itself, nesting deeper than
// SCRIPT_DATA_MAX_DEPTH or an exhausted Lua stack fail the write with a reason, which the calling binding raises as
// a Lua error once it has freed what it holds. Reading trusts nothing: bytes from disk or the network fail cleanly
// (false, logged under "VALUE_SERIALIZER", stack as it was) when truncated, too deep, or holding unknown codes or
// keys Lua refuses. Main thread only (the Lua state and its ring of temporaries).
//   u32 size;  void *bytes = serialize_script_value(L, allocator, size, &error);  ...  allocator.deallocate(bytes);
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace ironfern {

class Allocator;
class OutputStream;

inline constexpr u32 SCRIPT_DATA_HEADER_SIZE = 16;
inline constexpr u32 SCRIPT_DATA_TYPE_VALUE = 0;
inline constexpr u32 SCRIPT_DATA_VERSION = 2;
// Tables nested deeper than this (the outermost table counts 1) are neither written nor read.
inline constexpr u32 SCRIPT_DATA_MAX_DEPTH = 200;

struct ScriptDataHeader {
    u32 payload_size;
    u32 data_type;
    u32 version;
    u32 reserved;
};
static_assert(sizeof(ScriptDataHeader) == SCRIPT_DATA_HEADER_SIZE);

// The type codes in front of every encoded value.
enum class ScriptDataCode : u32 {
    Table = 0,
    TableEnd = 1,
    Float32 = 2, // read, never written
    String = 3,
    Boolean = 4,
    Vector3 = 5,
    Vector3Box = 6,
    Matrix4x4 = 7,
    Matrix4x4Box = 8,
    Number = 9,
    IdString32 = 10,
    IdString32Box = 11,
    IdString64 = 12,
    IdString64Box = 13,
};

// Header and payload of the value on top of the stack (which stays there) in a new block from allocator, aligned to
// 16, owned by the caller; out_total_size = payload + 16. Null when the value cannot be written (out_error tells
// why) or the allocator refuses.
void *serialize_script_value(lua_State *state, Allocator &allocator, u32 &out_total_size,
                             const char **out_error = nullptr);

// Appends the encoding of the value on top of the stack (no header); alignment counts from the stream's position
// at the call. False with a reason in out_error when the value cannot be written; the stream then holds a part.
bool write_script_value(lua_State *state, OutputStream &stream, const char **out_error = nullptr);

// The same bytes, always read through the Lua C API: what write_script_value falls back to when it cannot read the
// state's tables directly. For tests that compare the two.
bool write_script_value_through_api(lua_State *state, OutputStream &stream, const char **out_error = nullptr);

// Reads the payload behind a header (its size from the header, which must fit in buffer_size) and pushes the value.
// The header's type and version are not looked at. False (nothing pushed) for a malformed buffer.
bool deserialize_script_value(lua_State *state, const void *buffer, u64 buffer_size);
// The same for a payload whose header the caller has examined.
bool deserialize_script_payload(const void *payload, u32 payload_size, lua_State *state);

} // namespace ironfern
