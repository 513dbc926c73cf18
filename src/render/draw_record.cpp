#include "render/draw_record.h"

#include "foundation/allocator.h"

#include <cstring>

namespace ironfern {

DrawRecord *DrawRecord::create(Allocator &allocator, const DrawRecord &header_template, const u32 *handles, u32 count)
{
    const u64 size = HEADER_SIZE + u64(count) * 4;
    MemoryBlock block = allocator.allocate(size, alignof(DrawRecord));
    if (!block.pointer)
        allocation_failed(allocator, size, alignof(DrawRecord));
    std::memset(block.pointer, 0, size);
    auto *record = static_cast<DrawRecord *>(block.pointer);
    std::memcpy(record, &header_template, offsetof(DrawRecord, thread_groups));
    record->handle_count = count;
    record->handle_offset = HEADER_SIZE;
    record->size = u32(size);
    if (count)
        std::memcpy(record->handles(), handles, u64(count) * 4);
    return record;
}

} // namespace ironfern
