/*
 * Sizes, hashes and copies the values that flows exchange. copy_flow_value chooses by type:
 * strings are stored as text behind a zero id, 64-bit ids go through flow_id64_of and are stored
 * hashed, and the rest are raw bytes bounded by flow_value_size. Fields are read and written with
 * memcpy at fixed offsets, so the pointers need no particular alignment.
 */
#include "flow/flow_value.h"

#include "foundation/id_string.h"

#include <cstring>

namespace ironfern {

u32 flow_value_size(u32 type)
{
    switch (type) {
    case FLOW_VALUE_UNIT:
    case FLOW_VALUE_FLOAT:
    case FLOW_VALUE_BOOL:
    case FLOW_VALUE_INTEGER:
    case FLOW_VALUE_ID32:
    case FLOW_VALUE_ENTITY: return 4;
    case FLOW_VALUE_OBJECT_2:
    case FLOW_VALUE_OBJECT_3:
    case FLOW_VALUE_OBJECT_11:
    case FLOW_VALUE_OBJECT_12:
    case FLOW_VALUE_OBJECT_13:
    case FLOW_VALUE_OBJECT_14: return 8;
    case FLOW_VALUE_VECTOR3: return 12;
    case FLOW_VALUE_STRING: return sizeof(FlowString);
    case FLOW_VALUE_ID64:
    case FLOW_VALUE_QUATERNION: return 16;
    default: return 0;
    }
}

u64 flow_id64_of(const void *value)
{
    if (!value)
        return 0;
    // The first four bytes tell the two layouts apart: nonzero means the id lies at byte 8, behind
    // the padding; zero means text begins at byte 4.
    u32 hashed = 0;
    std::memcpy(&hashed, value, 4);
    if (hashed) {
        u64 id = 0;
        std::memcpy(&id, static_cast<const u8 *>(value) + 8, 8);
        return id;
    }
    // The text is read within its 128 bytes even when it holds no terminating zero.
    char text[FLOW_STRING_CAPACITY];
    std::memcpy(text, static_cast<const u8 *>(value) + 4, FLOW_STRING_CAPACITY - 1);
    text[FLOW_STRING_CAPACITY - 1] = 0;
    return IdString64(text).id;
}

void copy_flow_value(u32 type, u32 size, const void *source, void *destination)
{
    if (!destination)
        return;
    u8 *out = static_cast<u8 *>(destination);
    if (type == FLOW_VALUE_STRING) {
        const u32 id = 0;
        std::memcpy(out, &id, 4);
        if (source)
            std::memmove(out + 4, static_cast<const u8 *>(source) + 4, FLOW_STRING_CAPACITY);
        else
            std::memset(out + 4, 0, FLOW_STRING_CAPACITY);
        out[sizeof(FlowString) - 1] = 0;
        return;
    }
    if (type == FLOW_VALUE_ID64) {
        // The id is worked out before anything is written, so source and destination may be the
        // same value.
        const FlowId64 value{1, 0, flow_id64_of(source)};
        std::memcpy(out, &value, sizeof value);
        return;
    }
    if (!source)
        return;
    // An unknown type has limit 0 and copies nothing; a vector given size 16 copies 12 bytes.
    const u32 limit = flow_value_size(type);
    std::memmove(out, source, size < limit ? size : limit);
}

} // namespace ironfern
