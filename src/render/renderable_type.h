// The renderable type: a render-configuration resource (type id 0x7910103158fc1de9, raw bytes read in place) that
// says how render data's named variables fill a renderable's data block and where the block keeps the properties
// of the light it describes. Layout (little-endian, offsets from the first byte):
//    0 u32 not read;  4 u32 names offset;  8 u32 variable count n;  12 u32 property table offset;
//   16 u32 property count m;  20 u32 data block size in bytes;  24 u32 default values offset
//   names offset: n u32 variable names (IdString32), then n u64 entries: bits 0-1 kind (0 copy words, 1 colour
//     temperature to colour, 2-3 nothing), 2-9 default index in words from the defaults offset (255: none), 10-21
//     words to copy, 32-45 destination word, 49-52 a further word offset added to it
//   property table offset: m u32 property ids, strictly ascending, then m u32 byte offsets into the data block
//     (0xffffffff: no storage)
//   defaults offset: 32-bit default words up to the end of the resource
// The load checks every count against the bytes held, every destination against the data block and every default
// against the defaults, refusing the type with a message that names it; what is read after the load is in bounds.
// Applying a value copies at most the value's own words. Plain functions on immutable bytes, any thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class StreamReader;
class Allocator;
struct LightDescription;

inline constexpr u64 RENDERABLE_TYPE_RESOURCE_TYPE = 0x7910103158fc1de9ull;
inline constexpr u32 RENDERABLE_TYPE_HEADER_SIZE = 28;
inline constexpr u32 RENDERABLE_NO_DEFAULT = 255;
inline constexpr u32 RENDERABLE_NO_STORAGE = 0xffffffffu;

enum RenderableVariableKind : u32 {
    RENDERABLE_COPY_WORDS = 0,
    RENDERABLE_COLOUR_TEMPERATURE = 1,
};

// The property ids render data's lights read, and the bytes each reads from its storage.
enum RenderDataLightProperty : u32 {
    RENDER_DATA_LIGHT_TYPE = 0xb194c39au,       // u64 IdString64 of "omni", "spot", "box" or "directional"
    RENDER_DATA_IES_PROFILE = 0x4ba99c06u,      // 16 bytes: the profile's resource name at + 8
    RENDER_DATA_FALLOFF = 0x63e2d915u,          // two floats (omni and spot)
    RENDER_DATA_SPOT_ANGLES = 0x58d62aa0u,      // two floats in degrees (spot)
    RENDER_DATA_BOX_MIN = 0xbd00ec95u,          // three floats (box)
    RENDER_DATA_BOX_MAX = 0x72fc7964u,          // three floats (box)
    RENDER_DATA_SHADOW_DEPTH_BIAS = 0xd450d570u, // one float
    RENDER_DATA_INTENSITY = 0xabd4d74bu,        // one float
    RENDER_DATA_COLOUR = 0xa7591bd5u,           // three floats
    RENDER_DATA_CASTS_SHADOWS = 0x955b8e8eu,    // one byte, non-zero: casts shadows
    RENDER_DATA_ENABLED = 0xad3d0d7eu,          // one byte, zero: disabled
    RENDER_DATA_BAKED = 0x0e0831ebu,            // u64, IdString64 of "full": baked
};

struct RenderableVariable {
    u32 kind;
    u32 default_index;
    u32 word_count;
    u32 destination; // in words, the further offset added
};

// One value to apply: its 32-bit words, perhaps unaligned (null words: zeros, as many as an entry copies).
struct RenderableValue {
    const void *words;
    u32 word_count;
};

// Bytes a light property reads from its storage; 0 for ids lights do not read.
u32 renderable_property_width(u32 id);
// Whether size bytes hold a sound renderable type; a refusal is logged naming name.
bool check_renderable_type(const void *data, u64 size, const char *name);
// Resource load: the bytes in one block when the check accepts them, else null (the manager's unload frees them).
void *renderable_type_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *render_context);

// Readers of a checked type.
u32 renderable_data_size(const void *type);
u32 renderable_variable_count(const void *type);
u32 renderable_variable_name(const void *type, u32 index);
RenderableVariable renderable_variable(const void *type, u32 index);
// The words of a default (RENDERABLE_NO_DEFAULT: null).
const u8 *renderable_default(const void *type, u32 default_index);

// Every variable entry named name writes value into block (the type's data size).
void apply_renderable_variable(const void *type, u8 *block, u32 name, RenderableValue value);
// Each variable of the type in order takes the set's value of its name, else its default, else keeps its words.
// set: a property set (u32 size, u32 count at 4, names from 16, 8-byte value records after them) of set_size bytes.
void apply_renderable_property_set(const void *type, u8 *block, const u8 *set, u32 set_size);
// The light the block describes, over description (nothing changes without a type property with storage).
void fill_light_description(const void *type, const u8 *block, LightDescription &description);

} // namespace ironfern
