// Walks a state-reflection record the way the renderer applies it (the create list, the update lists in use by
// index, the final list) and reads each message from its bytes, not through the writers' structs.
#pragma once

#include "render/state_reflection_stream.h"

#include <cstring>
#include <string>
#include <vector>

namespace ironfern::test {

struct DecodedMessage {
    std::string list; // "create", "update 0", "update 1", ..., "final"
    const unsigned char *bytes;

    // The little-endian field of width 1 to 8 at offset.
    u64 field(u32 offset, u32 width) const
    {
        u64 v = 0;
        for (u32 i = 0; i < width; ++i)
            v |= u64(bytes[offset + i]) << (8 * i);
        return v;
    }
    u32 u32_at(u32 offset) const { return u32(field(offset, 4)); }
    u32 size() const { return u32_at(12); }
    u32 sub_operation() const { return u32_at(8); }
    u32 type_id() const { return u32_at(24); }
    u32 handle() const { return u32_at(28); }

    // Of a world-transforms message: each entry's node index, in order.
    std::vector<u32> world_transform_nodes() const
    {
        std::vector<u32> nodes;
        const u32 n = u32_at(32), first = 24 + u32_at(36);
        for (u32 k = 0; k < n; ++k)
            nodes.push_back(u32_at(first + 68 * k + 64));
        return nodes;
    }
};

inline void decode_list(const MessageList &list, const std::string &name, std::vector<DecodedMessage> &out)
{
    for (const MessageHeader *m = list.first; m; m = m->next)
        out.push_back({name, reinterpret_cast<const unsigned char *>(m)});
}

inline std::vector<DecodedMessage> decode_stream(const StateReflectionStream &stream)
{
    std::vector<DecodedMessage> out;
    decode_list(stream.create_list, "create", out);
    for (u32 i = 0; i < stream.update_list_count; ++i)
        decode_list(stream.update_lists[i], "update " + std::to_string(i), out);
    decode_list(stream.final_list, "final", out);
    return out;
}

} // namespace ironfern::test
