// The data of a "bones" resource, used in place: u32 bone count, u32 LOD count, one IdString32 node name per bone,
// then one u32 LOD bone count per LOD. Owned by the resource manager; read-only. Blenders, their scene-graph writers
// and state machines keep a pointer to it; bone i of every pose is bone i of this list.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct BonesResource {
    static constexpr u64 RESOURCE_TYPE = 0x18dead01056b72e9ull; // IdString64("bones")

    u32 bone_count() const { return read(0); }
    u32 lod_count() const { return read(1); }
    u32 bone_name(u32 bone) const { return read(2 + bone); }
    u32 lod_bone_count(u32 lod) const { return read(2 + bone_count() + lod); }

private:
    u32 read(u32 word) const
    {
        u32 value;
        __builtin_memcpy(&value, reinterpret_cast<const u8 *>(this) + 4 * u64(word), 4);
        return value;
    }
};

// False when `size` bytes cannot hold the counts they declare or a LOD counts more bones than the resource;
// `name` is used in the message (category "Animation").
bool check_bones_resource(const void *data, u64 size, const char *name);

// Load callback of the "bones" resource type: the bytes as stored, or null (logged) for a resource the check refuses.
class Allocator;
class StreamReader;
void *load_bones_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *context);

} // namespace ironfern
