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

#include "scene/property_value.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ironfern {

inline constexpr u32 PROPERTY_BLOCK_HEADER_SIZE = 16;
inline constexpr u32 MAX_PROPERTY_BLOCK_SIZE = 65536;

enum class PropertySetResult { Stored, Full, TooLarge };

// size: at least PROPERTY_BLOCK_HEADER_SIZE, at most MAX_PROPERTY_BLOCK_SIZE, a multiple of 4.
void init_property_block(void *block, u32 size);
u32 property_block_size(const void *block);
u32 property_block_count(const void *block);
u32 property_block_key(const void *block, u32 index);

// ---------------------------------------------------------------------------------------------------------------
// Reads and scalar writes are inline: a lookup of a few keys costs less than a call, and the render side reads
// blocks every frame.
// ---------------------------------------------------------------------------------------------------------------

namespace property_block_detail {

// Blocks from resources are only 4-byte aligned at best: every word goes through memcpy.
inline u32 load(const void *block, u32 offset)
{
    u32 v;
    std::memcpy(&v, static_cast<const u8 *>(block) + offset, 4);
    return v;
}
inline void store(void *block, u32 offset, u32 v)
{
    std::memcpy(static_cast<u8 *>(block) + offset, &v, 4);
}

#if defined(__SSE2__)
// Bit j set when the j-th of the four keys at p equals the wanted key.
inline u32 match4(const u8 *p, __m128i wanted)
{
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return u32(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, wanted))));
}
// The same for sixteen keys: the four compares are narrowed into one byte mask.
inline u32 match16(const u8 *p, __m128i wanted)
{
    const auto at = [p](u32 i) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)); };
    const __m128i low = _mm_packs_epi32(_mm_cmpeq_epi32(at(0), wanted), _mm_cmpeq_epi32(at(1), wanted));
    const __m128i high = _mm_packs_epi32(_mm_cmpeq_epi32(at(2), wanted), _mm_cmpeq_epi32(at(3), wanted));
    return u32(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}
#endif

// A lookup of a random key would mispredict the exit of a scan that stops at the match about once per call, which
// costs more than comparing every key. So up to 16 keys are compared at once and the matches gathered into a mask,
// without a branch that depends on where the key is; larger blocks take one such branch per 16 keys. The branches
// on the count go the same way from call to call on one block.
//
// Reading past the keys stays inside the block: the values (8 bytes a key) follow them, so 6 or more keys are
// followed by at least 64 readable bytes and 2 or more by 16. Whatever lies past the keys is masked off. Keys are
// distinct, so a tail is compared by reloading the last four or sixteen keys: the overlap can only repeat a match.
inline i32 find_index(const void *block, u32 key)
{
    const u32 count = load(block, 4);
    const u8 *keys = static_cast<const u8 *>(block) + PROPERTY_BLOCK_HEADER_SIZE;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi32(i32(key));
    u32 mask;
    if (count - 6 <= 10) {
        mask = match16(keys, wanted) & ((u32(1) << count) - 1);
    } else if (count > 16) {
        u32 i = 0;
        for (; i + 16 <= count; i += 16) {
            mask = match16(keys + 4 * i, wanted);
            if (mask)
                return i32(i + u32(__builtin_ctz(mask)));
        }
        if (i == count)
            return -1;
        mask = match16(keys + 4 * (count - 16), wanted);
        return mask ? i32(count - 16 + u32(__builtin_ctz(mask))) : -1;
    } else if (count >= 2) {
        mask = match4(keys, wanted) & ((u32(1) << count) - 1);
        if (count == 5)
            mask |= match4(keys + 4, wanted) << 1;
    } else {
        mask = count == 1 && load(keys, 0) == key;
    }
    return mask ? i32(__builtin_ctz(mask)) : -1;
#else
    for (u32 i = 0; i < count; ++i)
        if (load(keys, 4 * i) == key)
            return i32(i);
    return -1;
#endif
}

// Each field is written once and whole: partial writes of the payload followed by a whole read of the returned
// value stall store forwarding, which costs more than the key scan itself.
inline PropertyValue make_value(PropertyType type, u64 raw, u32 count)
{
    PropertyValue v;
    v.type = type;
    v.raw = raw;
    v.count = count;
    return v;
}

inline PropertyValue decode(const void *block, u32 index)
{
    const u32 at = PROPERTY_BLOCK_HEADER_SIZE + 4 * load(block, 4) + 8 * index;
    const u32 type = load(block, at);
    const u32 data = load(block, at + 4);
    const char *base = static_cast<const char *>(block);
    switch (type) {
    case u32(PropertyType::Bool): return make_value(PropertyType::Bool, (data & 0xff) != 0, 0);
    case u32(PropertyType::Float): return make_value(PropertyType::Float, data, 0);
    case u32(PropertyType::String):
        return make_value(PropertyType::String, reinterpret_cast<uintptr_t>(base + (data & 0xffff)), 0);
    case u32(PropertyType::FloatArray):
        return make_value(PropertyType::FloatArray, reinterpret_cast<uintptr_t>(base + (data & 0xffff)),
                          (data >> 16) / 4);
    default: return make_value(PropertyType::None, 0, 0);
    }
}

// Every set that is not a scalar overwriting a present key. The value comes in its fields, so that no caller has to
// build it in memory for the rare call while the common path keeps it in registers.
PropertySetResult set_value(void *block, u32 key, PropertyType type, u64 raw, u32 elements);

} // namespace property_block_detail

// Absent keys give type None. Strings and arrays point into the block.
inline PropertyValue get_property_value(const void *block, u32 key)
{
    const i32 index = property_block_detail::find_index(block, key);
    if (index < 0)
        return property_block_detail::make_value(PropertyType::None, 0, 0);
    return property_block_detail::decode(block, u32(index));
}

// Type None deletes the key (absent: Stored). A value that points into this very block may be set again.
inline PropertySetResult set_property_value(void *block, u32 key, const PropertyValue &value)
{
    // The value's fields are read before anything is stored into the block, which could alias them.
    const PropertyType type = value.type;
    if (type == PropertyType::Float || type == PropertyType::Bool) {
        const u32 data = type == PropertyType::Bool ? (value.bits & 0xff ? 1u : 0u) : value.bits;
        const i32 index = property_block_detail::find_index(block, key);
        if (index >= 0) {
            const u32 at = PROPERTY_BLOCK_HEADER_SIZE + 4 * property_block_detail::load(block, 4) + 8 * u32(index);
            const u64 word = u64(type) | (u64(data) << 32);
            std::memcpy(static_cast<u8 *>(block) + at, &word, 8);
            return PropertySetResult::Stored;
        }
        return property_block_detail::set_value(block, key, type, data, 0);
    }
    return property_block_detail::set_value(block, key, type, value.raw, value.count);
}
// new_block gets the old block's live properties, compacted; false when they do not fit in new_size.
bool rebuild_property_block(void *new_block, u32 new_size, const void *old_block);

// For readers that keep an index: the key's index or -1, and the value at an index below the count.
inline i32 find_property_index(const void *block, u32 key)
{
    return property_block_detail::find_index(block, key);
}
inline PropertyValue decode_property_value(const void *block, u32 index)
{
    return property_block_detail::decode(block, index);
}

// A block from outside (a resource): true when its header, key table and payloads are consistent, every payload
// lies inside the heap and every string ends inside its reserved bytes; the block's size must be at most
// available. The readers above are safe on any block that passes.
bool validate_property_block(const void *block, u32 available);

} // namespace ironfern
