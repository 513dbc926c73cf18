// The data of a "bones" resource, used in place: u32 bone count, u32 LOD count, one IdString32 node name per bone,
// then one u32 LOD bone count per LOD. Owned by the resource manager; read-only. Blenders and state machines keep
// a pointer to it; with animation off nothing reads past the pointer.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct BonesResource {
    static constexpr u64 RESOURCE_TYPE = 0x18dead01056b72e9ull; // IdString64("bones")
};

} // namespace ironfern
