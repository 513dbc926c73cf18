// The "entity" resource as the spawner reads it: 24 bytes it does not read, u32 entity count N, u32 component
// record count C, u32 parent[N] (0xFFFFFFFF = none), then C component records {u32 type id, u32 record size,
// u32 instance count n, u32 entity index[n], u64 guid[n], u32 instance id[n], component data}. Little-endian,
// 4-byte aligned. Resources come from bundles and mods, so validate_entity_resource checks everything the
// spawner relies on before any of it is used. Pure functions: any thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;

inline constexpr u32 ENTITY_RESOURCE_HEADER_SIZE = 32;
inline constexpr u32 COMPONENT_RECORD_HEADER_SIZE = 12;
inline constexpr u32 NO_PARENT = 0xffffffffu;

// One component record, with pointers into the resource.
struct ComponentRecordView {
    u32 type = 0;
    u32 instance_count = 0;
    const u32 *entity_indices = nullptr;
    const u8 *guids = nullptr;
    const u32 *instance_ids = nullptr;
    const u8 *data = nullptr;
    u32 data_size = 0;
};

// True when the counts fit the size, every record size covers its header, stays inside the resource and is a
// multiple of 4, every entity index is below N, every parent is below N or none and no entity is its own ancestor,
// and the data of "data" and "debug_name" records holds what it claims. Otherwise false, with the reason in
// out_error (static text or a format_message buffer). scratch holds one byte per entity during the call.
bool validate_entity_resource(const void *data, u64 size, Allocator &scratch, const char *&out_error);

u32 entity_resource_entity_count(const void *data);
u32 entity_resource_record_count(const void *data);
const u32 *entity_resource_parents(const void *data);
// Record views in order; only for a resource that passed validation. offset starts at 0 and moves on.
ComponentRecordView entity_resource_record(const void *data, u64 &offset);

} // namespace ironfern
