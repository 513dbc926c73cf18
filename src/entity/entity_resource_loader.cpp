/*
 * Reads an entity resource into one block, which is handed out only after validation, and measures
 * how many bytes a validated one spans by stepping through its records.
 */
#include "entity/entity_resource_loader.h"

#include "entity/entity_resource.h"
#include "foundation/allocator.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

namespace ironfern {

void *load_entity_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    const u64 size = reader.size();
    if (size > 0xffffffffu) {
        log_error("EntitySpawner", format_message("entity resource #ID[%016llx] is damaged: %llu bytes",
                                                  (unsigned long long)name, (unsigned long long)size));
        return nullptr;
    }
    // An empty stream still gets a real block and is then refused by validation as shorter than
    // its header. The 4-byte alignment lets the u32 arrays be read in place.
    MemoryBlock block = allocator.allocate(size ? size : 4, 4);
    if (!block.pointer)
        return nullptr;
    reader.read_bytes(block.pointer, u32(size));
    const char *error = nullptr;
    if (!validate_entity_resource(block.pointer, size, allocator, error)) {
        log_error("EntitySpawner",
                  format_message("entity resource #ID[%016llx] is damaged: %s", (unsigned long long)name, error));
        allocator.deallocate(block.pointer);
        return nullptr;
    }
    return block.pointer;
}

u64 entity_resource_extent(const void *resource)
{
    u64 offset = 0;
    const u32 records = entity_resource_record_count(resource);
    // Without records nothing would move offset from 0, so the end of the parent table is computed
    // directly: 44 for 3 entities.
    if (records == 0)
        return ENTITY_RESOURCE_HEADER_SIZE + u64(entity_resource_entity_count(resource)) * 4;
    for (u32 r = 0; r < records; ++r)
        entity_resource_record(resource, offset);
    return offset;
}

} // namespace ironfern
