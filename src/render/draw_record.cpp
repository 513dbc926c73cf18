/*
 * Builds and edits draw records, each a single memory block with a fixed header followed by its
 * handle list. A created record has no spare room, so appending to it moves it to a larger block,
 * while later appends can reuse room left by growth, removal or clearing. The size field counts
 * that free room; only handle_count tells how many entries are live.
 */
#include "render/draw_record.h"

#include "foundation/allocator.h"

#include <cstring>

namespace ironfern {

DrawRecord *DrawRecord::create(Allocator &allocator, const DrawRecord &header_template, const u32 *handles, u32 count)
{
    const u64 size = HEADER_SIZE + u64(count) * 4;
    MemoryBlock block = allocator.allocate(size, BLOCK_ALIGNMENT);
    if (!block.pointer)
        allocation_failed(allocator, size, BLOCK_ALIGNMENT);
    std::memset(block.pointer, 0, size);
    auto *record = static_cast<DrawRecord *>(block.pointer);
    // The copy stops before thread_groups, so the compute flag, batch key and shader fields stay
    // zero whatever the template holds.
    std::memcpy(record, &header_template, offsetof(DrawRecord, thread_groups));
    record->handle_count = count;
    record->handle_offset = HEADER_SIZE;
    record->size = u32(size);
    if (count)
        std::memcpy(record->handles(), handles, u64(count) * 4);
    return record;
}

DrawRecord *DrawRecord::append_handle(Allocator &allocator, DrawRecord *record, u32 handle)
{
    const u32 count = record->handle_count;
    const u64 used = u64(record->handle_offset) + u64(count) * 4;
    // With 3 handles, used is 88 + 12 = 100: a size of 104 takes the new handle in place, a size
    // of 100 makes the record move.
    if (u64(record->size) >= used + 4) {
        record->handles()[count] = handle;
        record->handle_count = count + 1;
        return record;
    }
    // Room for the new handle and one more, so that alternating clear and append of the same handles settles.
    const u64 size = HEADER_SIZE + u64(count) * 4 + 8;
    // The size field has 32 bits, so a larger record could not state its own length.
    if (size > 0xffffffffull)
        allocation_failed(allocator, size, BLOCK_ALIGNMENT);
    MemoryBlock block = allocator.allocate(size, BLOCK_ALIGNMENT);
    if (!block.pointer)
        allocation_failed(allocator, size, BLOCK_ALIGNMENT);
    auto *grown = static_cast<DrawRecord *>(block.pointer);
    std::memcpy(grown, record, HEADER_SIZE);
    grown->handle_offset = HEADER_SIZE;
    grown->size = u32(size);
    if (count)
        std::memcpy(grown->handles(), record->handles(), u64(count) * 4);
    grown->handles()[count] = handle;
    // The free slot is copied into render jobs with the rest of the record.
    grown->handles()[count + 1] = 0;
    grown->handle_count = count + 1;
    // From here the caller's old pointer is dead; only the returned one may be used.
    allocator.deallocate(record);
    return grown;
}

bool DrawRecord::remove_handle(u32 handle)
{
    u32 *list = handles();
    for (u32 i = 0; i < handle_count; ++i) {
        if (list[i] != handle)
            continue;
        // Removing 6 from 5, 6, 7 moves one handle down; removing the last moves zero bytes.
        std::memmove(list + i, list + i + 1, u64(handle_count - i - 1) * 4);
        --handle_count;
        return true;
    }
    return false;
}

} // namespace ironfern
