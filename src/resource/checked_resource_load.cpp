/*
 * Reads a whole resource into one block and lets the caller's check decide its fate: an accepted
 * block goes to the caller, a refused one is freed here.
 */
#include "resource/checked_resource_load.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

namespace ironfern {

void *load_checked_in_place(const char *category, const char *kind, u64 name, StreamReader &reader,
                            Allocator &allocator, InPlaceResourceCheck check)
{
    const u64 size = reader.size();
    if (size > 0xffffffffull) {
        log_error(category,
                  format_message("%s `%s` refused: larger than 4 GB", kind, format_id64(IdString64::from_id(name))));
        return nullptr;
    }
    // An empty resource still gets a one-byte block, so null stays reserved for refusal and failed
    // allocation; the check is told the true size, 0.
    MemoryBlock block = allocator.allocate(size ? size : 1, 16);
    if (!block.pointer)
        return nullptr;
    reader.read_bytes(block.pointer, u32(size));
    if (reader.failed())
        return block.pointer;
    if (check(block.pointer, size, format_id64(IdString64::from_id(name))))
        return block.pointer;
    allocator.deallocate(block.pointer);
    return nullptr;
}

} // namespace ironfern
