// The package listing: which resources a package holds, in load order, and its flag overrides. It opens every
// bundle's decoded bytes and is the whole of a compiled "package" resource. The memory is one block: the 12-byte
// header, resource_count {type, name} pairs, then override_count override records; whoever read it owns the block.
// Plain data, any thread. Readers check the counts against the bytes they have before trusting them.
#pragma once

#include "foundation/types.h"

namespace ironfern {

// The records follow the 12-byte header, so they are 4-byte aligned in memory.
#pragma pack(push, 4)
struct PackageResourceName {
    u64 type;
    u64 name;
};

// A resource whose override flag redirects it to another name (used by resource name resolution).
struct FlagOverrideRecord {
    u64 type;
    u64 name;
    u64 override_name;
    u64 flag;
};
#pragma pack(pop)

struct PackageListing {
    static constexpr u32 HEADER_SIZE = 12;

    u32 first;
    u32 resource_count;
    u32 override_count;

    const PackageResourceName *resources() const
    {
        return reinterpret_cast<const PackageResourceName *>(reinterpret_cast<const u8 *>(this) + HEADER_SIZE);
    }
    const FlagOverrideRecord *overrides() const
    {
        return reinterpret_cast<const FlagOverrideRecord *>(reinterpret_cast<const u8 *>(this) + HEADER_SIZE +
                                                            u64(resource_count) * sizeof(PackageResourceName));
    }
    // Bytes of a listing with these counts, in 64 bits so that no count can wrap it.
    static u64 byte_size(u64 resource_count, u64 override_count)
    {
        return HEADER_SIZE + (resource_count + 2 * override_count) * 16;
    }
};

static_assert(sizeof(PackageResourceName) == 16 && sizeof(FlagOverrideRecord) == 32 && alignof(FlagOverrideRecord) == 4);

} // namespace ironfern
