/*
 * Carves one allocation into config slots followed by raw, unconstructed entry storage, so
 * deallocating the slots pointer releases both.
 */
#include "foundation/config_object.h"

namespace ironfern {
namespace config_object_detail {

Block allocate_block(Allocator &allocator, u64 slots, u64 entries, u64 entry_size)
{
    u64 bytes = slots * sizeof(ConfigSlot) + entries * entry_size;
    if (slots > hash_map_detail::MAX_SLOTS || entries > hash_map_detail::MAX_SLOTS)
        allocation_failed(allocator, bytes, 8);
    MemoryBlock block = allocator.allocate(bytes, 8);
    if (!block.pointer)
        allocation_failed(allocator, bytes, 8);
    Block result;
    result.slots = static_cast<ConfigSlot *>(block.pointer);
    // A slot is 8 bytes, so three slots put the entries at byte 24, still 8-aligned.
    result.entries = result.slots + slots;
    return result;
}

} // namespace config_object_detail
} // namespace ironfern
