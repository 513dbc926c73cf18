/*
 * Reads a packed entity resource in place and checks that its counts, sizes and indices stay
 * within its bytes. validate_entity_resource must accept the bytes first, because the accessors
 * and entity_resource_record follow the stored counts and sizes without checking them. Validation
 * goes front to back: header, parent table, then records, each step relying on the bounds proved
 * before it. Nothing is copied out, so a record view is usable only as long as the resource's
 * memory.
 */
#include "entity/entity_resource.h"

#include "entity/property_block.h"
#include "foundation/array.h"
#include "foundation/log.h"

#include <cstring>

namespace ironfern {

namespace {

// The components whose data layout is checked here; the others bound their own reads by the record's size.
constexpr u32 DATA_TYPE = 0x8FD0D44Du;       // IdString32("data")
constexpr u32 DEBUG_NAME_TYPE = 0x8A97AB91u; // IdString32("debug_name")

// Copies the bytes instead of dereferencing a u32 pointer, so p may have any alignment. The value
// is taken in the machine's own byte order.
u32 load(const u8 *p)
{
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// Each instance is a u32 count, that many u32 values, then a property block that starts with its
// own size. With 40 bytes left, a count of 2 takes 12 bytes and the block is checked against the
// other 28; a block of 20 leaves 8 for the next instance. Bytes left after the last instance are
// accepted.
bool data_records_fit(const u8 *data, u32 size, u32 instances)
{
    u32 left = size;
    for (u32 i = 0; i < instances; ++i) {
        if (left < 4)
            return false;
        // Computed in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and pass
        // the test below.
        const u64 tag_bytes = 4 + u64(load(data)) * 4;
        if (tag_bytes > left || !validate_property_block(data + tag_bytes, u32(left - tag_bytes)))
            return false;
        const u32 block = load(data + tag_bytes);
        data += tag_bytes + block;
        left -= u32(tag_bytes + block);
    }
    return true;
}

} // namespace

u32 entity_resource_entity_count(const void *data)
{
    return load(static_cast<const u8 *>(data) + 24);
}
u32 entity_resource_record_count(const void *data)
{
    return load(static_cast<const u8 *>(data) + 28);
}
const u32 *entity_resource_parents(const void *data)
{
    return reinterpret_cast<const u32 *>(static_cast<const u8 *>(data) + ENTITY_RESOURCE_HEADER_SIZE);
}

ComponentRecordView entity_resource_record(const void *data, u64 &offset)
{
    const u8 *base = static_cast<const u8 *>(data);
    // 0 can stand for "first record" because a record never starts inside the header. With 3
    // entities the first one is at 32 + 12 = 44.
    if (offset == 0)
        offset = ENTITY_RESOURCE_HEADER_SIZE + u64(entity_resource_entity_count(data)) * 4;
    const u8 *record = base + offset;
    ComponentRecordView view;
    view.type = load(record);
    const u32 record_size = load(record + 4);
    view.instance_count = load(record + 8);
    // The arrays follow each other without padding. For 2 instances the indices start at byte 12,
    // the guids at 20, the instance ids at 36 and the data at 44, so a record of 60 bytes has 16
    // bytes of data. The guids stay a byte pointer because their place is only sure to be a
    // multiple of 4, not 8.
    const u64 n = view.instance_count;
    view.entity_indices = reinterpret_cast<const u32 *>(record + 12);
    view.guids = record + 12 + 4 * n;
    view.instance_ids = reinterpret_cast<const u32 *>(record + 12 + 12 * n);
    view.data = record + 12 + 16 * n;
    view.data_size = u32(record_size - (12 + 16 * n));
    offset += record_size;
    return view;
}

bool validate_entity_resource(const void *data, u64 size, Allocator &scratch, const char *&out_error)
{
    const u8 *base = static_cast<const u8 *>(data);
    if (size < ENTITY_RESOURCE_HEADER_SIZE) {
        out_error = "shorter than its header";
        return false;
    }
    // Held in 64 bits so that the products below cannot wrap for any stored count.
    const u64 n = entity_resource_entity_count(data);
    const u64 c = entity_resource_record_count(data);
    u64 offset = ENTITY_RESOURCE_HEADER_SIZE + n * 4;
    if (offset > size) {
        out_error =
            format_message("%llu entities do not fit in %llu bytes", (unsigned long long)n, (unsigned long long)size);
        return false;
    }
    const u8 *parents = base + ENTITY_RESOURCE_HEADER_SIZE;
    // Has to come before the cycle search, which uses parents as indices into mark.
    for (u64 i = 0; i < n; ++i) {
        const u32 p = load(parents + 4 * i);
        if (p != NO_PARENT && p >= n) {
            out_error = format_message("entity %llu has parent %u of %llu entities", (unsigned long long)i, unsigned(p),
                                       (unsigned long long)n);
            return false;
        }
    }
    // Cycles, in linear time: each walk up marks its path; meeting the current walk's own mark is a cycle, meeting
    // an earlier walk's is not. Marks: 0 unvisited, 1 on this walk, 2 known to reach the top.
    Array<u8> mark(scratch);
    mark.resize(u32(n));
    if (n)
        std::memset(mark.data(), 0, n);
    // With parents 0 -> 1, 1 -> 2 and 2 -> 1, the walk from 0 marks all three and then meets 1
    // again, still marked 1: a cycle. A walk that ends well turns its path to 2, so later walks
    // stop there and no entity is marked twice.
    for (u64 i = 0; i < n; ++i) {
        u32 p = u32(i);
        while (p != NO_PARENT && mark[p] == 0) {
            mark[p] = 1;
            p = load(parents + 4 * u64(p));
        }
        if (p != NO_PARENT && mark[p] == 1) {
            out_error = format_message("the parents of entity %llu form a cycle", (unsigned long long)i);
            return false;
        }
        for (u32 q = u32(i); q != NO_PARENT && mark[q] == 1; q = load(parents + 4 * u64(q)))
            mark[q] = 2;
    }
    for (u64 r = 0; r < c; ++r) {
        // offset never exceeds size here, so the subtraction cannot wrap.
        if (size - offset < COMPONENT_RECORD_HEADER_SIZE) {
            out_error = format_message("component record %llu of %llu is cut short", (unsigned long long)r,
                                       (unsigned long long)c);
            return false;
        }
        const u8 *record = base + offset;
        const u32 type = load(record);
        const u64 record_size = load(record + 4);
        const u64 instances = load(record + 8);
        // A size off the 4-byte grid would put the next record's u32 arrays at addresses they cannot be read at.
        if (record_size < COMPONENT_RECORD_HEADER_SIZE + 16 * instances || record_size > size - offset ||
            record_size % 4 != 0) {
            out_error = format_message("component record %llu has size %llu for %llu instances", (unsigned long long)r,
                                       (unsigned long long)record_size, (unsigned long long)instances);
            return false;
        }
        // The size check above already proved that the index array lies inside the record.
        for (u64 i = 0; i < instances; ++i) {
            if (load(record + 12 + 4 * i) >= n) {
                out_error = format_message("component record %llu names entity %u of %llu", (unsigned long long)r,
                                           unsigned(load(record + 12 + 4 * i)), (unsigned long long)n);
                return false;
            }
        }
        const u8 *component_data = record + 12 + 16 * instances;
        const u64 data_size = record_size - (12 + 16 * instances);
        bool fits = true;
        if (type == DATA_TYPE)
            fits = data_records_fit(component_data, u32(data_size), u32(instances));
        else if (type == DEBUG_NAME_TYPE)
            fits = instances * 32 <= data_size;
        if (!fits) {
            out_error = format_message("the data of component record %llu (%08x) is damaged", (unsigned long long)r,
                                       unsigned(type));
            return false;
        }
        offset += record_size;
    }
    // Bytes beyond the last record are not looked at, and out_error is left untouched on success.
    return true;
}

} // namespace ironfern
