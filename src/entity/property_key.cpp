/*
 * Folds the hash of each dotted segment into a running key, from left to right, so appending
 * "colour" to the key of "material" gives the key of "material.colour".
 */
#include "entity/property_key.h"

#include "foundation/id_string.h"
#include "foundation/murmur_hash.h"

#include <cstring>

namespace ironfern {

// One MurmurHash2 mixing round per segment, so the order of segments matters.
u32 property_key_append_id(u32 key, u32 segment_id)
{
    u32 h = segment_id * MURMUR_M_32;
    h ^= h >> 24;
    h *= MURMUR_M_32;
    return (key * MURMUR_M_32) ^ h;
}

u32 property_key_append(u32 key, const char *segment)
{
    return property_key_append_id(key, IdString32(segment).id);
}

u32 property_key_from_path(const char *path)
{
    u32 key = 0;
    if (!path || !*path)
        return key;
    const char *segment = path;
    for (;;) {
        const char *dot = std::strchr(segment, '.');
        // The text after the last dot is a segment even when empty: "a." folds in "a" and then a
        // segment of length 0.
        const u32 length = u32(dot ? dot - segment : std::strlen(segment));
        key = property_key_append_id(key, IdString32::from_data(length, segment).id);
        if (!dot)
            return key;
        segment = dot + 1;
    }
}

} // namespace ironfern
