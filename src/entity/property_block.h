// A PropertyBlock: one self-contained, relocatable byte block mapping u32 property keys to small typed values
// (bool, float, string, float array), used as the data component's per-instance storage and stored verbatim in
// entity resources. Every reference inside is an offset from the block's start, so a block may be copied or moved
// freely. The caller owns the memory; these functions never allocate. Any thread, one block at a time.
//
// Layout (little-endian u32): size, count, heap bytes, front bytes (16 + 12 x count), keys[count],
// values[count] of {type, data}; string and array payloads are carved from the end downwards, their data word
// holding the offset (low 16 bits) and the reserved bytes (strings) or byte length (arrays) in the high 16 bits.
// Because offsets have 16 bits a block holds at most MAX_PROPERTY_BLOCK_SIZE bytes.
// Failure: a set that does not fit answers Full (grow and rebuild), one that could never fit answers TooLarge.
#pragma once

#include "entity/property_value.h"

namespace ironfern {

inline constexpr u32 PROPERTY_BLOCK_HEADER_SIZE = 16;
inline constexpr u32 MAX_PROPERTY_BLOCK_SIZE = 65536;

enum class PropertySetResult { Stored, Full, TooLarge };

// size: at least PROPERTY_BLOCK_HEADER_SIZE, at most MAX_PROPERTY_BLOCK_SIZE, a multiple of 4.
void init_property_block(void *block, u32 size);
u32 property_block_size(const void *block);
u32 property_block_count(const void *block);
u32 property_block_key(const void *block, u32 index);

// Absent keys give type None. Strings and arrays point into the block.
PropertyValue get_property_value(const void *block, u32 key);
// Type None deletes the key (absent: Stored). A value that points into this very block may be set again.
PropertySetResult set_property_value(void *block, u32 key, const PropertyValue &value);
// new_block gets the old block's live properties, compacted; false when they do not fit in new_size.
bool rebuild_property_block(void *new_block, u32 new_size, const void *old_block);

// For readers that keep an index: the key's index or -1, and the value at an index below the count.
i32 find_property_index(const void *block, u32 key);
PropertyValue decode_property_value(const void *block, u32 index);

// A block from outside (a resource): true when its header, key table and payloads are consistent, every payload
// lies inside the heap and every string ends inside its reserved bytes; the block's size must be at most
// available. The readers above are safe on any block that passes.
bool validate_property_block(const void *block, u32 available);

} // namespace ironfern
